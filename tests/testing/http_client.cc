/*
 * Sends one libcurl request per call and returns its status, body, content type and redirect
 * target. Fetch does the work, and HttpGet wraps it as a 5 s GET that keeps only the body.
 * Redirects are reported through location, not followed.
 */
#include "testing/http_client.h"

#include <curl/curl.h>

namespace vexolt::testing {
namespace {

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA. Returning
// size * n tells libcurl every byte was taken; any other count would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpAnswer Fetch(const std::string& method, const std::string& url, const std::string& body, long timeout_ms) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  if (c == nullptr) return a;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size sends a body with embedded NUL bytes whole instead of stopping at the
    // first NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for the timeout, so requests can run from several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy set in the environment, so tests reach the local server directly.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) a.content_type = ct;
    char* loc = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) a.location = loc;
  } else {
    // On a transport failure, status stays 0 and any partial body is dropped, so HttpGet yields
    // "".
    a.body.clear();
  }
  curl_easy_cleanup(c);
  return a;
}

std::string HttpGet(const std::string& url) { return Fetch("GET", url, "", 5000).body; }

}  // namespace vexolt::testing
