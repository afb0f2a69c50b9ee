// The cheapest relay this machine can run: for every POST {"id":N} it sends GET <upstream>/items/N on
// its thread's kept-alive libcurl handle and answers the upstream's status and body. run.sh reads the
// invocation rate of an "http" interface against it, since no HTTP layer with a second hop can do
// better here.
//   bench_invoke_http_bare_relay_server <port> <upstream base url>
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "bare_server.h"

namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class RelayHandler {
 public:
  explicit RelayHandler(const std::string& base) : base_(base), curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
  }
  ~RelayHandler() { curl_easy_cleanup(curl_); }
  RelayHandler(const RelayHandler&) = delete;
  RelayHandler& operator=(const RelayHandler&) = delete;

  void Answer(const std::string& id, bare::Response& res) {
    std::string url = base_ + "/items/" + id;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &res.body());
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) {
      res.result(bare::http::status::bad_gateway);
      res.set(bare::http::field::content_type, "text/plain");
      res.body() = curl_easy_strerror(rc);
      return;
    }
    long status = 0;
    char* type = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
    res.result(static_cast<unsigned>(status));
    if (type) res.set(bare::http::field::content_type, type);
  }

 private:
  std::string base_;
  CURL* curl_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream base url>\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string base = argv[2];
  while (!base.empty() && base.back() == '/') base.pop_back();
  bare::Serve<RelayHandler>(static_cast<unsigned short>(std::stoi(argv[1])), base);
}
