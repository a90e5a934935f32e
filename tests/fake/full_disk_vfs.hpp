// A disk that fills up on request, for tests of what a full disk does: a
// SQLite VFS over the default one whose writes fail with SQLITE_FULL (the
// code SQLite gives when the disk has no room) while set_full(true) holds.
// Everything else goes to the default VFS unchanged.
//
// Registered as the default VFS while it lives, so every connection opened
// in that time (a store's pool, its writer, its readiness probe) writes
// through it; open the store after constructing it. One at a time per
// process; not copyable.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vesk::testing {

class FullDiskVfs {
 public:
  FullDiskVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    if (base_ == nullptr) throw std::runtime_error("no default SQLite VFS");
    std::memcpy(&vfs_, base_, sizeof(vfs_));
    vfs_.zName = "vesk-full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    vfs_.pNext = nullptr;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot register the VFS");
  }
  ~FullDiskVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  // While true every write to a database, log or journal file fails with
  // SQLITE_FULL.
  void set_full(bool full) noexcept { full_.store(full); }
  // The writes refused so far.
  int refused() const noexcept { return refused_.load(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    FullDiskVfs* owner;
  };

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<FullDiskVfs*>(vfs->pAppData);
    auto* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->owner = self;
    f->base.pMethods = nullptr;
    const int rc = self->base_->xOpen(self->base_, name, f->real, flags, out_flags);
    if (f->real->pMethods == nullptr) return rc;
    std::call_once(self->methods_made_, [&] { self->make_methods(f->real->pMethods->iVersion); });
    f->base.pMethods = &self->methods_;
    return rc;
  }

  // The methods of every file: each forwards to the file's own base methods,
  // but for writes. `version` is the base's (every file of it has the same).
  void make_methods(int version) {
    methods_.iVersion = version;
    methods_.xClose = &close;
    methods_.xRead = [](sqlite3_file* x, void* p, int n, sqlite3_int64 o) {
      return real(x)->pMethods->xRead(real(x), p, n, o);
    };
    methods_.xWrite = &write;
    methods_.xTruncate = [](sqlite3_file* x, sqlite3_int64 size) {
      return real(x)->pMethods->xTruncate(real(x), size);
    };
    methods_.xSync = [](sqlite3_file* x, int flags) { return real(x)->pMethods->xSync(real(x), flags); };
    methods_.xFileSize = [](sqlite3_file* x, sqlite3_int64* size) {
      return real(x)->pMethods->xFileSize(real(x), size);
    };
    methods_.xLock = [](sqlite3_file* x, int lock) { return real(x)->pMethods->xLock(real(x), lock); };
    methods_.xUnlock = [](sqlite3_file* x, int lock) { return real(x)->pMethods->xUnlock(real(x), lock); };
    methods_.xCheckReservedLock = [](sqlite3_file* x, int* out) {
      return real(x)->pMethods->xCheckReservedLock(real(x), out);
    };
    methods_.xFileControl = [](sqlite3_file* x, int op, void* arg) {
      return real(x)->pMethods->xFileControl(real(x), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* x) { return real(x)->pMethods->xSectorSize(real(x)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* x) {
      return real(x)->pMethods->xDeviceCharacteristics(real(x));
    };
    if (methods_.iVersion >= 2) {
      methods_.xShmMap = [](sqlite3_file* x, int region, int size, int extend, void volatile** out) {
        return real(x)->pMethods->xShmMap(real(x), region, size, extend, out);
      };
      methods_.xShmLock = [](sqlite3_file* x, int offset, int n, int flags) {
        return real(x)->pMethods->xShmLock(real(x), offset, n, flags);
      };
      methods_.xShmBarrier = [](sqlite3_file* x) { real(x)->pMethods->xShmBarrier(real(x)); };
      methods_.xShmUnmap = [](sqlite3_file* x, int del) { return real(x)->pMethods->xShmUnmap(real(x), del); };
    }
    if (methods_.iVersion >= 3) {
      methods_.xFetch = [](sqlite3_file* x, sqlite3_int64 o, int n, void** out) {
        return real(x)->pMethods->xFetch(real(x), o, n, out);
      };
      methods_.xUnfetch = [](sqlite3_file* x, sqlite3_int64 o, void* p) {
        return real(x)->pMethods->xUnfetch(real(x), o, p);
      };
    }
  }

  static int close(sqlite3_file* x) {
    const int rc = real(x)->pMethods->xClose(real(x));
    x->pMethods = nullptr;
    return rc;
  }

  static int write(sqlite3_file* x, const void* p, int n, sqlite3_int64 o) {
    FullDiskVfs* self = reinterpret_cast<File*>(x)->owner;
    if (self->full_.load()) {
      self->refused_.fetch_add(1);
      return SQLITE_FULL;
    }
    return real(x)->pMethods->xWrite(real(x), p, n, o);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::once_flag methods_made_;
  std::atomic<bool> full_{false};
  std::atomic<int> refused_{0};
};

}  // namespace vesk::testing
