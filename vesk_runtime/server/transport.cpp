// The transport under the HTTP layer. One Boost.Asio event loop does all
// socket work: it accepts, reads request heads and bodies through
// Boost.Beast's parser (fed from a bounded buffer, so every byte a client
// sends is counted), writes replies, and keeps each connection's deadlines.
// A pool of workers sized to the cores runs the application, and only on
// whole requests: a slow client costs a socket and a bounded buffer, never a
// worker. A lane of a few workers more takes short requests only, one worker
// more health alone, and the loop answers refusals found at admission
// itself, so that none of them waits behind slow or large work; which
// workers may run a request is the application's call (App::work_kind). A
// request that no worker starts within the queue timeout is answered 503.
// Freed memory goes back to the system on a thread of its own. Every reply
// byte the loop holds is counted in the server's send backlog until it is
// written or dropped. See http.hpp.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::http {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

// The parser's table of known header names is a function-local static of
// the library, made on the first header a request brings: made at import.
[[maybe_unused]] const bool kFieldTableMade =
    vesk::fork::make_at_import(+[] { (void)bhttp::string_to_field("host"); });
using tcp = net::ip::tcp;
using boost::system::error_code;

// The whole request head (request line and header lines); a longer one is
// answered 431. The read buffer holds no more, so a chunk-size line (with
// its extensions) or the trailers that do not fit in it are answered 400.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBufferLimit = kHeadLimit;
constexpr std::size_t kReadPiece = 16 * 1024;
// After a refusal the rest of a body still being sent is read and dropped
// for a short while (up to this much), so that the client gets to read the
// reply before the connection closes.
constexpr std::size_t kDiscardAllowance = 1 << 20;
constexpr double kLingerSeconds = 2.0;
// Bytes of a streamed reply that may wait for the client before the
// producer's next write waits too.
constexpr std::size_t kStreamWindow = 256 * 1024;
// Requests and replies of large work are followed by handing freed memory
// back to the system.
constexpr auto kTrimAfterBytes = static_cast<std::size_t>(kLargeWorkBytes);
// Seconds after one trim before the next may start.
constexpr double kTrimPause = 0.25;
// The programs give allocations this large pages of their own, returned when freed, where glibc's own
// threshold grows with each large free and leaves later large blocks pinned in arenas (bench/compare_load.py).
constexpr int kMmapThreshold = 1 << 20;

constexpr const char* kBodyUnreadable = "There was an error parsing the body";
constexpr const char* kInvalidRequest = "Invalid HTTP request received.";

constexpr double kNever = std::numeric_limits<double>::infinity();

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The clock's time point of a reading in seconds. A reading past what the
// clock's 64-bit count of nanoseconds holds (about 9.2e9 s; an infinity, a
// deadline set centuries ahead) is the clock's last time point, never
// reached, rather than a count that wraps to the past and fires at once.
std::chrono::steady_clock::time_point time_point_of(double seconds) {
  using Clock = std::chrono::steady_clock;
  constexpr double kReach = 0.97 * std::chrono::duration<double>(Clock::duration::max()).count();
  if (!(seconds < kReach)) return Clock::time_point::max();  // NaN too
  if (seconds < -kReach) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// The bytes of a request head checked as they arrive, before any parser
// sees them: lines end in CR LF (a bare CR or LF is refused), no header line
// starts with white space (a folded line), and no control byte other than
// HT appears. `feed` answers 1 once the head is complete (it ends at `pos`),
// 0 while more is needed, -1 for a fault.
class HeadScan {
 public:
  int feed(const char* data, std::size_t size) {
    while (pos < size) {
      const auto c = static_cast<unsigned char>(data[pos]);
      if (c == '\r') {
        if (pos + 1 >= size) return 0;  // the LF has not arrived yet
        if (data[pos + 1] != '\n') return -1;
        const bool empty = pos == line_start_;
        pos += 2;
        line_start_ = pos;
        if (empty) return first_line_ ? -1 : 1;
        first_line_ = false;
        continue;
      }
      if (c == '\n') return -1;
      if ((c < 0x20 && c != '\t') || c == 0x7f) return -1;
      if (pos == line_start_ && !first_line_ && (c == ' ' || c == '\t')) return -1;
      ++pos;
    }
    return 0;
  }
  std::size_t pos = 0;

 private:
  std::size_t line_start_ = 0;
  bool first_line_ = true;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The refusal of a complete head whose framing is ambiguous or unusable, or
// none. With both Content-Length and Transfer-Encoding, or a repeated one of
// them, a proxy in front may end the body elsewhere than this server does,
// and the rest would be read as another request; a repeated Host leaves
// open which site was meant. A Content-Length must be plain digits.
std::optional<Response> framing_refusal(std::string_view head) {
  std::size_t lengths = 0, codings = 0, hosts = 0;
  std::string_view length, coding;
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon), value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      ++lengths;
      length = value;
    } else if (iequals(name, "transfer-encoding")) {
      ++codings;
      coding = value;
    } else if (iequals(name, "host")) {
      ++hosts;
    }
  }
  if (lengths > 1 || codings > 1 || (lengths && codings) || hosts > 1) return detail_response(400, kInvalidRequest);
  if (codings && !iequals(coding, "chunked")) return detail_response(501, "Not Implemented");
  if (lengths && (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos))
    return detail_response(400, kBodyUnreadable);
  return std::nullopt;
}

// Beast's parser, keeping what this transport needs of a request: the
// request line, the fields as sent, and the body's payload bytes.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(kHeadLimit));
    // The application's body limit meters the payload.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);             // stop after the head: admission comes first
  }
  std::string method, target;
  int version = 0;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The path of a request target with its percent escapes decoded ("+" stays).
std::string decode_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool escape = s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(s[i + 2]));
    if (!escape) {
      out.push_back(s[i]);
      continue;
    }
    unsigned byte = 0;
    std::from_chars(s.data() + i + 1, s.data() + i + 3, byte, 16);
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// An absolute-form request target ("http://127.0.0.1:8765/v1/health?x", as
// sent to a proxy): its authority (up to the first "/" or "?") and the rest,
// path and query, the path "/" when it is empty. Nullopt for a target of any
// other form, or of a scheme other than http and https.
struct AbsoluteTarget {
  std::string_view authority;
  std::string rest;
};
std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  std::size_t skip = 0;
  for (std::string_view scheme : {"http://", "https://"})
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) skip = scheme.size();
  if (skip == 0) return std::nullopt;
  target.remove_prefix(skip);
  const std::size_t end = std::min(target.find('/'), target.find('?'));
  AbsoluteTarget out{target.substr(0, end), end == std::string_view::npos ? "" : std::string(target.substr(end))};
  if (out.rest.empty() || out.rest.front() == '?') out.rest.insert(0, "/");
  return out;
}

bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The status line and header lines of a reply.
std::string reply_head(const Response& r, std::size_t length, bool chunked, bool close) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.status)));
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
  bool typed = false;
  for (const auto& [k, v] : r.headers) {
    if (iequals(k, "content-length") || iequals(k, "transfer-encoding") || iequals(k, "connection")) continue;
    if (iequals(k, "content-type")) typed = true;
    h += k + ": " + v + "\r\n";
  }
  if (!typed && !r.content_type.empty()) h += "Content-Type: " + r.content_type + "\r\n";
  if (chunked)
    h += "Transfer-Encoding: chunked\r\n";
  else if (!has_no_body(r.status))
    h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return h;
}

// False once the peer has closed or reset its end: the socket reads as
// ended, or fails. Bytes the client sent meanwhile (a pipelined request)
// leave it connected.
bool peer_connected(int sock) {
  if (sock < 0) return true;
  pollfd p{sock, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) return false;
  char c;
  const ssize_t n = ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// A fixed pool of workers, a lane of a few more that run short jobs only,
// and one worker for health alone: the pool takes jobs of every kind in the
// order they came, the lane short and health jobs, the health worker health
// jobs only, so that long or large work filling the pool never holds up a
// short request, and no short request holds up health. A job that no
// worker starts within the queue timeout is refused instead: `expire`
// takes those out, and a worker that meets one refuses it.
class WorkerPool {
 public:
  WorkerPool(std::size_t size, std::size_t lane, double queue_timeout) : queue_timeout_(queue_timeout) {
    workers_.emplace_back([this] { run(WorkKind::health); });
    for (std::size_t i = 0; i < lane; ++i) workers_.emplace_back([this] { run(WorkKind::short_work); });
    for (std::size_t i = 0; i < size; ++i) workers_.emplace_back([this] { run(WorkKind::long_work); });
  }
  ~WorkerPool() { join(); }
  // `refuse` runs (on a worker or in `expire`'s caller) instead of `job`
  // when the job waited past the queue timeout.
  void post(WorkKind kind, std::function<void()> job, std::function<void()> refuse) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queues_[rank(kind)].push_back({next_++, now_seconds(), std::move(job), std::move(refuse)});
    }
    // Every worker may be the one that can take it.
    ready_.notify_all();
  }
  // Takes out the queued jobs that have waited past the queue timeout at
  // `now`, and answers their refusals, for the caller to run.
  std::vector<std::function<void()>> expire(double now) {
    std::vector<std::function<void()>> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& q : queues_)
      while (!q.empty() && overdue(q.front(), now)) {
        out.push_back(std::move(q.front().refuse));
        q.pop_front();
      }
    return out;
  }
  // When the job queued longest began to wait, if any is queued.
  std::optional<double> oldest() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<double> out;
    for (const auto& q : queues_)
      if (!q.empty()) out = std::min(out.value_or(kNever), q.front().posted);
    return out;
  }
  double queue_timeout() const { return queue_timeout_; }
  // Whether no job is queued or running.
  bool idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return busy_ == 0 && std::all_of(queues_.begin(), queues_.end(), [](const auto& q) { return q.empty(); });
  }
  // Runs what is queued, then ends the workers.
  void join() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

 private:
  struct Job {
    std::uint64_t order;
    double posted;
    std::function<void()> run, refuse;
  };
  static std::size_t rank(WorkKind kind) { return static_cast<std::size_t>(kind); }
  bool overdue(const Job& job, double now) const { return now - job.posted > queue_timeout_; }
  // The next job a worker of `kind` takes, if any: the oldest of the
  // queues of its kind and the kinds before it. The caller holds mu_.
  std::deque<Job>* queue_for(WorkKind kind) {
    std::deque<Job>* from = nullptr;
    for (std::size_t i = 0; i <= rank(kind); ++i)
      if (!queues_[i].empty() && (!from || queues_[i].front().order < from->front().order)) from = &queues_[i];
    return from;
  }
  void run(WorkKind kind) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        std::deque<Job>* from = nullptr;
        ready_.wait(lock, [&] { return (from = queue_for(kind)) != nullptr || stopping_; });
        if (!from) return;
        job = std::move(from->front());
        from->pop_front();
        ++busy_;
      }
      if (overdue(job, now_seconds())) {
        job.run = nullptr;  // the request's holds go before its refusal
        job.refuse();
      } else {
        job.run();
      }
      job = Job{};  // what the job holds goes before it counts as done
      std::lock_guard<std::mutex> lock(mu_);
      --busy_;
    }
  }
  const double queue_timeout_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::array<std::deque<Job>, 3> queues_;  // by WorkKind
  std::uint64_t next_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

// Hands freed memory back to the system on a thread of its own, so that a
// trim (which holds the allocator's arenas while it walks them) never takes
// a worker, and one at a time: a request while a trim runs, or within the
// pause after one, is folded into the next run.
class MemoryTrimmer {
 public:
  MemoryTrimmer(std::function<void()> trim, double pause)
      : trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }), pause_(pause), thread_([this] { run(); }) {}
  ~MemoryTrimmer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;
  // Asks for a trim; never waits.
  void request() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      wanted_ = true;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return wanted_ || stopping_; });
      if (stopping_) return;
      wanted_ = false;
      lock.unlock();
      trim_();
      lock.lock();
      cv_.wait_for(lock, std::chrono::duration<double>(pause_), [this] { return stopping_; });
    }
  }
  const std::function<void()> trim_;
  const double pause_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false, stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is set
};

// What a streamed reply's producer (on a worker) and the loop share: the
// bytes handed over and not yet sent, and whether the client is gone.
struct StreamChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;
  bool gone = false;
  void sent(std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    pending -= std::min(n, pending);
    cv.notify_all();
  }
  void lost() {
    std::lock_guard<std::mutex> lock(mu);
    gone = true;
    cv.notify_all();
  }
  bool is_gone() {
    std::lock_guard<std::mutex> lock(mu);
    return gone;
  }
};

class Connection;

// The server's shared state. Everything but the pool and `open` is touched
// by the loop's thread only.
struct Core {
  Core(const App& a, const ServeOptions& o, SendBacklog& b, std::size_t workers)
      : app(a),
        options(o),
        backlog(b),
        pool(workers, std::max<std::size_t>(2, workers / 4), o.queue_timeout),
        trimmer(o.memory_trim, kTrimPause) {}
  const App& app;
  const ServeOptions& options;
  SendBacklog& backlog;  // every reply byte the connections hold
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  WorkerPool pool;
  MemoryTrimmer trimmer;
  // Refuses queued requests that have waited past the queue timeout.
  net::steady_timer queue_check{ioc};
  bool queue_check_armed = false;
  std::unordered_map<std::string, std::size_t> peers;
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::atomic<std::size_t> open{0};
  bool stopping = false;

  void release_peer(const std::string& peer) {
    const auto it = peers.find(peer);
    if (it != peers.end() && --it->second == 0) peers.erase(it);
  }
  // Frees memory the allocator holds but no longer uses (after a large
  // request, answered, refused or abandoned), on the trimmer's thread.
  void trim_memory() { trimmer.request(); }

  // Hands a whole request to the workers; the loop refuses it if it waits
  // past the queue timeout.
  void post(WorkKind kind, std::function<void()> job, std::function<void()> refuse) {
    pool.post(kind, std::move(job), std::move(refuse));
    if (!queue_check_armed) check_queue_at(now_seconds() + pool.queue_timeout());
  }
  void check_queue_at(double when) {
    queue_check_armed = true;
    queue_check.expires_at(time_point_of(when));
    queue_check.async_wait([this](error_code ec) {
      queue_check_armed = false;
      if (ec == net::error::operation_aborted) return;
      for (auto& refuse : pool.expire(now_seconds())) refuse();
      // A little past the oldest job's timeout, so that it is overdue then.
      if (const auto oldest = pool.oldest()) check_queue_at(*oldest + pool.queue_timeout() + 0.001);
    });
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, tcp::socket sock, std::string peer)
      : core_(core), sock_(std::move(sock)), fd_(sock_.native_handle()), timer_(core.ioc), peer_(std::move(peer)) {}

  void start() {
    counted_ = true;
    ++core_.open;
    core_.connections.insert(shared_from_this());
    begin_head(true);
    process();
  }

  // The peer is over its connection cap: 503 and close.
  void reject_busy() {
    ++core_.open;
    core_.connections.insert(shared_from_this());
    Response r = detail_response(503, "Too many connections", {{"Retry-After", "1"}});
    refuse(std::move(r));
  }

  // The server stops: a connection waiting for a head is closed; the others
  // close after their reply.
  void on_server_stop() {
    if (phase_ == Phase::head) close();
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    error_code ec;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    if (channel_) channel_->lost();
    // What the client did not read leaves the shared count with it.
    if (unsent_) core_.backlog.dropped(unsent_);
    unsent_ = 0;
    request_.reset();
    parser_.reset();
    if (counted_) core_.release_peer(peer_);
    counted_ = false;
    --core_.open;
    // A write under way still uses the queued bytes; they go when it ends.
    if (!writing_) free_output();
    core_.connections.erase(shared_from_this());
  }

  // From a worker: the reply to the request being handled.
  // The reply's bytes join the backlog before its charge (`out.hold`) is
  // given back, when `out` goes.
  void send_reply(Response out, bool close_after) {
    if (phase_ == Phase::closed) return;
    close_after_ = close_after || !keep_alive_ || core_.stopping;
    large_ = large_ || out.large_work || out.body.size() >= kTrimAfterBytes;
    const bool bodyless = head_request_ || has_no_body(out.status);
    // Both pieces are queued (and counted) before the first byte goes out.
    const bool with_body = !bodyless && !out.body.empty();
    queue(reply_head(out, out.body.size(), false, close_after_), false, !with_body);
    if (with_body) queue(std::move(out.body), false);
    reply_complete_ = true;
    maybe_finish();
  }

  // From a worker: the head of a streamed reply; its pieces follow.
  void send_stream_head(const Response& out, std::shared_ptr<StreamChannel> channel, bool close_after) {
    if (phase_ == Phase::closed) {
      channel->lost();
      return;
    }
    channel_ = std::move(channel);
    close_after_ = close_after || !keep_alive_ || core_.stopping;
    queue(reply_head(out, 0, true, close_after_), false);
  }
  void send_stream_piece(std::string frame) {
    if (phase_ == Phase::closed) return;
    queue(std::move(frame), true);
  }
  // The producer returned; `whole`: it ended cleanly (else the reply is cut
  // off, which the client sees as a body without its end).
  void end_stream(bool whole) {
    if (phase_ == Phase::closed) return;
    if (!whole) {
      close();
      return;
    }
    queue("0\r\n\r\n", false);
    reply_complete_ = true;
    maybe_finish();
  }

  int native_socket() { return sock_.native_handle(); }

 private:
  enum class Phase { head, body, handling, closing, closed };
  struct Piece {
    std::string bytes;
    bool stream;
    std::size_t sent = 0;  // of `bytes`, written to the socket
  };

  const ServeOptions& opt() const { return core_.options; }

  // ---- reading

  void begin_head(bool first) {
    phase_ = Phase::head;
    parser_.emplace();
    scan_ = HeadScan();
    request_.reset();
    head_request_ = false;
    body_unread_ = false;
    keep_alive_ = true;
    payload_ = 0;
    // A new connection has the head deadline from its start; a kept-alive
    // one may first idle for the keep-alive time.
    head_started_ = first;
    deadline_ = now_seconds() + (first ? opt().head_timeout : opt().keep_alive_timeout);
    arm();
  }

  void read() {
    if (reading_ || phase_ == Phase::closed) return;
    if (phase_ == Phase::closing) {
      if (!discard_) discard_ = std::make_unique<char[]>(kReadPiece);
      reading_ = true;
      sock_.async_read_some(net::buffer(discard_.get(), kReadPiece),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n, true); });
      return;
    }
    const std::size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return;
    reading_ = true;
    sock_.async_read_some(buf_.prepare(std::min(room, kReadPiece)),
                          [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n, false); });
  }

  void on_read(error_code ec, std::size_t n, bool discarding) {
    reading_ = false;
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::closing) {
      discarded_ += n;
      if (ec || discarded_ > kDiscardAllowance) {
        close();
        return;
      }
      read();
      return;
    }
    if (discarding) return;
    if (ec) {
      close();
      return;
    }
    buf_.commit(n);
    process();
  }

  std::string_view buffered() const {
    const auto d = buf_.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }

  void process() {
    while (phase_ == Phase::head || phase_ == Phase::body) {
      if (phase_ == Phase::head) {
        if (!read_head()) return;
      } else if (!read_body()) {
        return;
      }
    }
  }

  // Reads what is buffered of a head; false when waiting for bytes or done
  // with this connection's reading for now.
  bool read_head() {
    std::string_view data = buffered();
    if (scan_.pos == 0) {
      // Blank lines before a request line are skipped.
      std::size_t blank = 0;
      while (blank + 1 < data.size() && data[blank] == '\r' && data[blank + 1] == '\n') blank += 2;
      if (blank) {
        buf_.consume(blank);
        data = buffered();
      }
    }
    if (data.empty()) {
      read();
      return false;
    }
    if (!head_started_) {
      head_started_ = true;
      deadline_ = now_seconds() + opt().head_timeout;
      arm();
    }
    const int scanned = scan_.feed(data.data(), data.size());
    if (scanned < 0) return refuse(detail_response(400, kInvalidRequest));
    if (scanned == 0) {
      if (data.size() >= kHeadLimit) return refuse(detail_response(431, "Request Header Fields Too Large"));
      read();
      return false;
    }
    const std::string_view head = data.substr(0, scan_.pos);
    if (auto refusal = framing_refusal(head)) return refuse(std::move(*refusal));
    error_code ec;
    const std::size_t used = parser_->put(net::buffer(head.data(), head.size()), ec);
    if (ec || !parser_->is_header_done()) {
      const bool length = ec == bhttp::error::bad_content_length;
      return refuse(detail_response(400, length ? kBodyUnreadable : kInvalidRequest));
    }
    buf_.consume(used);
    return admit();
  }

  // Builds the request from its head and admits it; false when it was handed
  // to a worker (or refused).
  bool admit() {
    RequestParser& p = *parser_;
    const auto host =
        std::find_if(p.fields.begin(), p.fields.end(), [](const auto& f) { return iequals(f.first, "host"); });
    // Every HTTP/1.1 request names its host, an absolute-form target too.
    if (p.version >= 11 && host == p.fields.end()) return refuse(detail_response(400, kInvalidRequest));
    std::string target = std::move(p.target);
    if (auto absolute = absolute_target(target)) {
      // Routed by its path; its authority is the host meant, whatever a Host field says.
      if (absolute->authority.empty() || absolute->authority.find('@') != std::string_view::npos)
        return refuse(detail_response(400, kInvalidRequest));
      if (host != p.fields.end())
        host->second = std::string(absolute->authority);
      else
        p.fields.emplace_back("Host", std::string(absolute->authority));
      target = std::move(absolute->rest);
    }
    request_ = std::make_shared<Request>();
    Request& r = *request_;
    r.method = p.method;
    const std::size_t q = target.find('?');
    r.path = decode_path(std::string_view(target).substr(0, q));
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = std::move(p.fields);
    r.remote_addr = peer_;
    keep_alive_ = p.keep_alive();
    head_request_ = r.method == "HEAD";
    r.send_backlog = &core_.backlog;
    const auto length = p.content_length();
    const bool framed = p.chunked() || (length && *length > 0);
    core_.app.admit(r);
    if (r.refused() || !framed || !reads_body(r.method)) {
      // A body that is not read leaves the connection unusable.
      body_unread_ = framed;
      dispatch();
      return false;
    }
    p.eager(true);
    phase_ = Phase::body;
    body_start_ = now_seconds();
    payload_ = 0;
    deadline_ = body_start_ + opt().body_timeout;
    arm();
    if (const auto expect = r.header("expect"); expect && iequals(trim_ows(*expect), "100-continue"))
      queue("HTTP/1.1 100 Continue\r\n\r\n", false);
    return true;
  }

  bool read_body() {
    RequestParser& p = *parser_;
    const std::string_view data = buffered();
    if (data.empty()) {
      read();
      return false;
    }
    const std::size_t before = p.body.size();
    error_code ec;
    const std::size_t used = p.put(net::buffer(data.data(), data.size()), ec);
    buf_.consume(used);
    const std::size_t grown = p.body.size() - before;
    if (grown) {
      payload_ += static_cast<double>(grown);
      if (!request_->meter_body(static_cast<std::int64_t>(grown))) {
        body_unread_ = true;
        dispatch();
        return false;
      }
    }
    if (ec == bhttp::error::need_more) {
      if (buf_.size() >= buf_.max_size()) return refuse(detail_response(400, kBodyUnreadable));
      read();
      return false;
    }
    if (ec) return refuse(detail_response(400, kBodyUnreadable));
    if (p.is_done()) {
      large_ = p.body.size() >= kTrimAfterBytes;
      request_->set_body(std::move(p.body));
      dispatch();
      return false;
    }
    return true;
  }

  // ---- handling

  void dispatch() {
    phase_ = Phase::handling;
    deadline_ = kNever;
    arm();
    std::shared_ptr<Request> request = std::move(request_);
    const bool unread = body_unread_;
    if (request->refused()) {
      // A refusal found at admission (or by a meter) is answered here: the
      // layers outside it only add to the reply, so it waits for no worker.
      Response out = core_.app.handle(*request);
      request.reset();
      drop_request();
      const bool close_after = unread || out.close_connection;
      send_reply(std::move(out), close_after);
      return;
    }
    // The application says which workers may run it.
    const WorkKind kind = core_.app.work_kind(*request);
    auto self = shared_from_this();
    core_.post(
        kind, [self, request = std::move(request), unread]() mutable { self->handle(std::move(request), unread); },
        [self, unread] {
          // No worker came free in time: overloaded, and the request never ran.
          net::post(self->core_.ioc, [self, unread] { self->send_reply(overloaded_response(), unread); });
        });
  }

  // On a worker.
  void handle(std::shared_ptr<Request> request, bool unread) {
    request->client_connected = [fd = native_socket()] { return peer_connected(fd); };
    Response out = core_.app.handle(*request);
    const bool close_after = unread || out.close_connection;
    // The request's holds (its count in flight) end here; the reply's
    // charge when the loop has taken its bytes into the backlog.
    request.reset();
    auto self = shared_from_this();
    if (!out.stream) {
      net::post(core_.ioc, [self, out = std::move(out), close_after]() mutable {
        self->send_reply(std::move(out), close_after);
      });
      return;
    }
    ChunkProducer producer = std::move(out.stream);
    out.stream = nullptr;
    out.hold.reset();  // the pieces are counted as they are written
    auto channel = std::make_shared<StreamChannel>();
    net::post(core_.ioc, [self, out = std::move(out), channel, close_after]() mutable {
      self->send_stream_head(out, channel, close_after);
    });
    StreamSink sink(self, channel);
    bool whole = true;
    try {
      producer(sink);
    } catch (...) {
      whole = false;
    }
    whole = whole && !channel->is_gone();
    net::post(core_.ioc, [self, whole] { self->end_stream(whole); });
  }

  // The client end of a streamed reply: pieces go to the loop as chunks; a
  // write waits while more than the window is unsent.
  class StreamSink : public ChunkSink {
   public:
    StreamSink(std::shared_ptr<Connection> conn, std::shared_ptr<StreamChannel> channel)
        : conn_(std::move(conn)), channel_(std::move(channel)), fd_(conn_->native_socket()) {}
    bool write(std::string_view piece) override {
      if (!connected()) return false;
      if (piece.empty()) return true;  // an empty chunk would end the body
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      std::string frame = size;
      frame.append(piece);
      frame += "\r\n";
      std::unique_lock<std::mutex> lock(channel_->mu);
      if (channel_->gone) return false;
      channel_->pending += frame.size();
      lock.unlock();
      net::post(conn_->core_.ioc, [conn = conn_, frame = std::move(frame)]() mutable {
        conn->send_stream_piece(std::move(frame));
      });
      lock.lock();
      channel_->cv.wait(lock, [this] { return channel_->gone || channel_->pending <= kStreamWindow; });
      return !channel_->gone;
    }
    bool connected() override {
      if (channel_->is_gone()) return false;
      if (!peer_connected(fd_)) {
        channel_->lost();
        return false;
      }
      return true;
    }

   private:
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<StreamChannel> channel_;
    int fd_;
  };

  // ---- writing

  // Adds bytes to send; `send_now`: start writing (else a later piece
  // follows at once).
  void queue(std::string bytes, bool stream_piece, bool send_now = true) {
    if (phase_ == Phase::closed) return;
    const bool idle = out_.empty() && !writing_;
    if (idle) {
      // The send deadline starts now; past its grace it follows what the
      // client took over the last window.
      send_since_ = now_seconds();
      progress_.assign(1, {send_since_, taken()});
      send_check_ = send_since_ + opt().send_timeout;
    }
    const auto n = static_cast<std::int64_t>(bytes.size());
    core_.backlog.queued(n);
    unsent_ += n;
    out_.push_back({std::move(bytes), stream_piece});
    if (idle && phase_ == Phase::handling) arm();
    if (send_now) write_next();
  }

  // Bytes the client has taken from this connection: those written to the
  // socket less those still waiting in its send buffer.
  std::int64_t taken() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
    return written_ - queued;
  }

  // Writes what the socket takes of the first piece.
  void write_next() {
    if (writing_ || out_.empty() || phase_ == Phase::closed) return;
    writing_ = true;
    const Piece& p = out_.front();
    sock_.async_write_some(net::buffer(p.bytes.data() + p.sent, p.bytes.size() - p.sent),
                           [self = shared_from_this()](error_code ec, std::size_t n) { self->on_written(ec, n); });
  }

  void on_written(error_code ec, std::size_t n) {
    writing_ = false;
    if (phase_ == Phase::closed) {
      free_output();  // its bytes left the count at the close
      return;
    }
    const auto wrote = static_cast<std::int64_t>(n);
    written_ += wrote;
    unsent_ -= wrote;
    core_.backlog.written(wrote);
    Piece& p = out_.front();
    p.sent += n;
    if (ec) {
      close();
      return;
    }
    if (p.sent == p.bytes.size()) {
      if (p.stream && channel_) channel_->sent(p.bytes.size());
      out_.pop_front();
    }
    if (!out_.empty()) {
      write_next();
      return;
    }
    maybe_finish();
  }

  // Frees the bytes queued on a closed connection, and hands memory back
  // after a large request.
  void free_output() {
    out_.clear();
    hand_back_memory();
  }

  // After a large request (answered, refused or abandoned), once its memory
  // is freed.
  void hand_back_memory() {
    if (large_) core_.trim_memory();
    large_ = false;
  }

  // Lets go of the request being read and of its body, noting a large one.
  void drop_request() {
    request_.reset();
    if (parser_) std::string().swap(parser_->body);
    large_ = large_ || payload_ >= static_cast<double>(kTrimAfterBytes);
  }

  // After the last byte of a reply: the next request, or the end.
  void maybe_finish() {
    if (!reply_complete_ || writing_ || !out_.empty() || phase_ != Phase::handling) return;
    reply_complete_ = false;
    channel_.reset();
    hand_back_memory();
    if (close_after_ || core_.stopping) {
      linger();
      return;
    }
    begin_head(false);
    process();
  }

  // Refuses what was read and closes after the reply; nothing more that the
  // client sent is read as a request. Returns false (reading ends).
  bool refuse(Response r) {
    phase_ = Phase::handling;
    deadline_ = kNever;
    drop_request();
    send_reply(std::move(r), true);
    return false;
  }

  // Ends the connection after a reply: our side is shut for sending and what
  // the client still sends is dropped for a short while, so that it reads
  // the reply rather than a reset.
  void linger() {
    phase_ = Phase::closing;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    deadline_ = now_seconds() + kLingerSeconds;
    arm();
    read();
  }

  // ---- deadlines

  double current_deadline() const {
    switch (phase_) {
      case Phase::head:
      case Phase::closing:
        return deadline_;
      case Phase::body:
        return deadline_ + (opt().body_min_rate > 0 ? payload_ / opt().body_min_rate : 0.0);
      case Phase::handling:
        if (!writing_ && out_.empty()) return kNever;
        return send_check_;
      case Phase::closed:
        return kNever;
    }
    return kNever;
  }

  // Sets the timer to the current deadline (the timer is checked again when
  // it fires, as deadlines only grow in between).
  void arm() {
    const double d = current_deadline();
    if (d == kNever) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(time_point_of(d));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec != net::error::operation_aborted) self->on_timer();
    });
  }

  // At a check of the send deadline: whether the client took less than the
  // minimum rate over the last window (the send timeout), whatever it took
  // before; else the next check is set. Without a rate, a reply waits no
  // longer than the timeout.
  bool send_stalled(double now) {
    const double window = opt().send_timeout, rate = opt().send_min_rate;
    if (!(rate > 0)) return true;
    const std::int64_t t = taken();
    progress_.emplace_back(now, t);
    while (progress_.size() > 1 && progress_[1].first <= now - window) progress_.pop_front();
    if (static_cast<double>(t - progress_.front().second) < rate * window) return true;
    send_check_ = now + std::max(0.05, window / 8);
    return false;
  }

  void on_timer() {
    if (phase_ == Phase::closed) return;
    const double now = now_seconds();
    if (now < current_deadline()) {
      arm();
      return;
    }
    if (phase_ == Phase::handling && !send_stalled(now)) {
      arm();
      return;
    }
    switch (phase_) {
      case Phase::body:
        // The request's holds go now; its connection answers and closes.
        refuse(detail_response(408, "Request Timeout"));
        return;
      default:
        // A head not sent in time gets no reply; a reply not read in time
        // is abandoned.
        close();
        return;
    }
  }

  Core& core_;
  tcp::socket sock_;
  int fd_;
  net::steady_timer timer_;
  std::string peer_;
  bool counted_ = false;
  Phase phase_ = Phase::head;
  boost::beast::flat_buffer buf_{kBufferLimit};
  std::unique_ptr<char[]> discard_;
  std::size_t discarded_ = 0;
  std::optional<RequestParser> parser_;
  HeadScan scan_;
  std::shared_ptr<Request> request_;
  bool reading_ = false, writing_ = false;
  bool head_started_ = false, head_request_ = false, body_unread_ = false, keep_alive_ = true;
  bool reply_complete_ = false, close_after_ = false, large_ = false;
  double deadline_ = kNever, body_start_ = 0.0, payload_ = 0.0;
  // When the bytes now queued began to wait, the next check of the send
  // deadline, and what the client had taken at the checks of the last
  // window (the oldest at or before its start).
  double send_since_ = 0.0, send_check_ = kNever;
  std::deque<std::pair<double, std::int64_t>> progress_;
  std::deque<Piece> out_;
  std::shared_ptr<StreamChannel> channel_;
  // Of the server's send backlog, what this connection holds, and what it
  // has written to its socket in all.
  std::int64_t unsent_ = 0, written_ = 0;
};

void accept_next(Core& core) {
  core.acceptor.async_accept([&core](error_code ec, tcp::socket sock) {
    if (!core.acceptor.is_open() || core.stopping) return;
    if (ec) {
      // Out of descriptors, or a connection that went away before it was
      // taken: try again shortly.
      core.accept_retry.expires_after(std::chrono::milliseconds(50));
      core.accept_retry.async_wait([&core](error_code wait_ec) {
        if (!wait_ec) accept_next(core);
      });
      return;
    }
    error_code opt_ec;
    sock.set_option(tcp::no_delay(true), opt_ec);
    const auto remote = sock.remote_endpoint(opt_ec);
    if (!opt_ec) {
      std::string peer = remote.address().to_string(opt_ec);
      auto conn = std::make_shared<Connection>(core, std::move(sock), peer);
      std::size_t& n = core.peers[peer];
      if (n >= core.options.max_connections_per_peer) {
        if (n == 0) core.peers.erase(peer);
        conn->reject_busy();
      } else {
        ++n;
        conn->start();
      }
    }
    accept_next(core);
  });
}

// The write end of the pipe that wakes the stop watcher; the signal handler
// writes the signal number into it (write is async-signal-safe).
std::atomic<int> g_wake_fd{-1};

extern "C" void on_stop_signal(int sig) {
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

// Runs `f` on the loop's thread and waits for it.
template <class F>
void on_loop(Core& core, F f) {
  std::promise<void> done;
  net::post(core.ioc, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

tcp::endpoint endpoint_of(net::io_context& ioc, const std::string& host, int port) {
  error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) return {address, static_cast<unsigned short>(port)};
  tcp::resolver resolver(ioc);
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || found.empty()) throw py::OSError("could not resolve address " + host, EADDRNOTAVAIL);
  return found.begin()->endpoint();
}

std::string shown_address(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

}  // namespace

void fix_mmap_threshold() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_")) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "mmap_threshold"))
    return;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

struct Server::Impl {
  int pipe_fds[2] = {-1, -1};
  // The socket `bind` made ready for `serve`, and whether it is IPv6.
  int listening = -1;
  bool v6 = false;
  SendBacklog backlog;
};

Server::Server() : impl_(std::make_unique<Impl>()) {
  if (::pipe(impl_->pipe_fds) != 0) py::raise_os_error(errno);
}

Server::~Server() {
  for (int fd : impl_->pipe_fds)
    if (fd >= 0) ::close(fd);
  if (impl_->listening >= 0) ::close(impl_->listening);
}

const SendBacklog& Server::send_backlog() const { return impl_->backlog; }

void Server::stop() {
  const unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(impl_->pipe_fds[1], &b, 1);
}

namespace {
[[noreturn]] void raise_bind_error(const ServeOptions& options, const error_code& ec) {
  const int err = ec.value();
  std::string why = ec.message();
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  throw py::OSError("could not bind to address " + shown_address(options.host, options.port) + ": " + why, err);
}
}  // namespace

void Server::bind(const ServeOptions& options) {
  if (impl_->listening >= 0) return;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Bind without sharing the port: a second server on an address in use
  // fails here instead of splitting the connections with the first.
  const tcp::endpoint endpoint = endpoint_of(ioc, options.host, options.port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) raise_bind_error(options, ec);
  impl_->v6 = endpoint.protocol() == tcp::v6();
  impl_->listening = acceptor.release();
}

int Server::serve(const App& app, const ServeOptions& options) {
  bind(options);
  // The port accepts connections from here on, once the application is
  // built: a client never waits on a connection nobody answers yet (a
  // store still opening), health included.
  if (::listen(impl_->listening, 1024) != 0) {
    const int err = errno;
    raise_bind_error(options, error_code(err, boost::system::system_category()));
  }
  const std::size_t workers =
      options.threads ? options.threads : std::max<std::size_t>(8, std::thread::hardware_concurrency());
  Core core(app, options, impl_->backlog, workers);
  core.acceptor.assign(impl_->v6 ? tcp::v6() : tcp::v4(), std::exchange(impl_->listening, -1));
  const int port = core.acceptor.local_endpoint().port();

  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction old_term {}, old_int {};
  if (options.handle_signals) {
    g_wake_fd.store(impl_->pipe_fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGINT, &sa, &old_int);
  }

  auto work = net::make_work_guard(core.ioc);
  accept_next(core);
  std::thread loop([&core] { core.ioc.run(); });
  if (options.on_listening) options.on_listening(port);

  // Wait for a stop.
  unsigned char sig = 0;
  for (;;) {
    const ssize_t n = ::read(impl_->pipe_fds[0], &sig, 1);
    if (n >= 0 || errno != EINTR) break;
  }
  const double stop_began = now_seconds();
  if (sig != 0 && options.logger)
    options.logger->info("Received %s, initiating graceful shutdown",
                         sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal");
  if (options.on_stop) options.on_stop();
  on_loop(core, [&core] {
    core.stopping = true;
    error_code ignored;
    core.acceptor.close(ignored);
    core.accept_retry.cancel();
    const auto all = core.connections;
    for (const auto& c : all) c->on_server_stop();
  });
  bool drained = true;
  if (options.wait_drain) {
    drained = options.wait_drain(options.shutdown_timeout);
  } else {
    while (!core.pool.idle() && now_seconds() - stop_began < options.shutdown_timeout)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drained = core.pool.idle();
  }
  if (!drained) {
    if (options.logger)
      options.logger->warning("Shutdown timeout of %s seconds passed with requests in flight",
                              options.shutdown_timeout);
    // The stuck requests would hold the process forever; leave now. Their
    // work is abandoned, which the store's transactions keep consistent.
    std::fflush(nullptr);
    ::_exit(1);
  }
  // Replies on their way out get to finish (each bounded by its send
  // deadline), within the shutdown timeout.
  while (core.open.load() > 0 && now_seconds() - stop_began < options.shutdown_timeout)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  on_loop(core, [&core] {
    const auto all = core.connections;
    for (const auto& c : all) c->close();
  });
  work.reset();
  core.ioc.stop();
  loop.join();
  core.pool.join();
  if (options.handle_signals) {
    g_wake_fd.store(-1);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
  }
  app.run_on_shutdown();
  return 0;
}

}  // namespace vesk::http
