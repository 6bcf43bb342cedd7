/*
 * POSTs the body as JSON to the local agent's /api/update through libcurl and maps the outcome to
 * an exit code and one line. A transport failure gives curl's error text, status 200 gives
 * success, and any other status gives the reply body.
 */
#include "agent/update_mode.h"

#include <curl/curl.h>

#include <fmt/format.h>

namespace vexolt::agent {
namespace {

// libcurl write callback: appends each received chunk to the std::string given as
// CURLOPT_WRITEDATA; returning the full byte count tells curl that no byte was refused.
size_t Collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

}  // namespace

UpdateOutcome RunUpdate(int listen_port, const std::string& data) {
  if (data.size() < 32) return {1, "invalid input " + data};

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {1, "error: cannot initialise the HTTP client"};
  std::string url = fmt::format("http://127.0.0.1:{}/api/update", listen_port);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so data must outlive curl_easy_perform; the explicit size
  // makes curl send exactly data.size() bytes, NUL bytes included.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // No overall deadline (the agent answers once upstream has), but a connect bound and a
  // stall bound so a wedged peer cannot hold the command for ever.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 300L);
  // Expect: 100-continue would add a needless round trip.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // status stays 0 unless the transfer itself completed.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    // The error buffer holds curl's detailed message; when it stayed empty, the generic text for
    // the code is used.
    std::string err = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return {1, fmt::format("error: Post \"{}\": {}", url, err)};
  }
  if (status == 200) return {0, "success"};
  return {1, "error: " + body};
}

}  // namespace vexolt::agent
