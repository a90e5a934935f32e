// The client libraries the system reaches only through a few modules (libcurl
// for the HTTP client, libpq for PostgreSQL), opened with dlopen on their first
// use instead of linked. Each brings a large tree of its own (TLS, Kerberos,
// LDAP, SSH, RTMP, ...): linked, every process that loads the system would map
// and relocate it, most of them without ever making an HTTP request or
// connecting to PostgreSQL. Their headers still give the types and constants;
// only the functions come from the tables below.
#pragma once

#include <curl/curl.h>
#include <libpq-fe.h>

#include <stdexcept>
#include <string>

namespace vesk::client_libraries {

// A library (or one of its functions) that cannot be opened; what() names the
// library and the dynamic loader's reason.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The functions of libcurl the HTTP client calls.
struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The functions of libpq the PostgreSQL clients call.
struct Pq {
  decltype(&::PQconnectdb) connectdb;
  decltype(&::PQconnectdbParams) connectdb_params;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) error_message;
  decltype(&::PQfinish) finish;
  decltype(&::PQsetNoticeProcessor) set_notice_processor;
  decltype(&::PQexec) exec;
  decltype(&::PQexecParams) exec_params;
  decltype(&::PQresultStatus) result_status;
  decltype(&::PQresultErrorMessage) result_error_message;
  decltype(&::PQresultErrorField) result_error_field;
  decltype(&::PQclear) clear;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
};

// libcurl's functions, the library opened (and curl_global_init run) on the
// first call. Safe across threads; the table lives as long as the process.
// Throws Unavailable when the library cannot be opened; a later call tries
// again.
const Curl& curl();

// libpq's functions, opened on the first call; as curl() otherwise.
const Pq& pq();

// Whether the library is open yet, without opening it.
bool curl_loaded();
bool pq_loaded();

}  // namespace vesk::client_libraries
