// libcurl, loaded at the first exchange rather than with the executable: a start does not wait
// for it and the two dozen libraries it brings before the agent listens, since its first use is
// the first report, after that.
#pragma once

#include <curl/curl.h>

#include <string>

#include "agent/base/result.h"

namespace kestralon {

// The functions of the library that the HTTP client calls.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// The library, loaded and set up once for the process, or why it cannot be.
Result<const CurlLibrary*> curlLibrary();

}  // namespace kestralon
