// quorvane-fetch URL: one GET through http::fetch, with the outcome on standard output:
// "<status> <body>" when a response came, "failed: <failure text>" when none did. Exits 0 in
// both cases (the outcome is the output); 2 without exactly one URL.
//
// A test runs it where its own process cannot be, e.g. under quorvane-private-mounts with a
// private /etc/hosts.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvane-fetch URL\n");
    return 2;
  }
  quorvane::http::Request request;
  request.url = argv[1];
  request.timeout = std::chrono::seconds(30);
  const quorvane::http::Outcome outcome = quorvane::http::fetch(request);
  if (!outcome.ok()) {
    std::printf("failed: %s\n", outcome.failure->text.c_str());
  } else {
    std::printf("%d %s\n", outcome.head.status, outcome.body.c_str());
  }
  return 0;
}
