// The store tests' client of the stand-ins' control API (BO_STANDINS): modes and records.
// BO_STANDINS is the process's own namespace once the tests run (standins_namespace.cpp).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/value.hpp"

namespace storetest {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline std::string Call(const std::string& method, const std::string& path,
                        const std::string& body = {}) {
  std::string out;
  CURL* h = curl_easy_init();
  const std::string url = Env("BO_STANDINS") + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return out;
}

// Records of a stand-in that satisfy pred, polling up to `polls` times 50 ms for at least
// `count`; earlier tests of the process leave theirs, so records are picked by their contents.
template <class Pred>
common::List WaitRecords(const std::string& name, std::size_t count, Pred pred, int polls = 100) {
  common::List found;
  for (int i = 0; i < polls; ++i) {
    found.clear();
    const auto all = common::ParseJson(Call("GET", "/records/" + name));
    if (all && all->list()) {
      for (const common::Value& r : *all->list()) {
        if (pred(r)) found.push_back(r);
      }
    }
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return found;
}

}  // namespace storetest
