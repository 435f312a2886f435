// A server::Server, or a handler alone on the HTTP layer, run inside the test
// process on a loopback port, for tests that need a setting or a handler the
// binary does not offer (shortened time-outs, a handler that throws).
// Header-only: it builds a server::Server, which the support library does not
// link.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/store.hpp"

namespace testing_support {

// A store on `dataDir` holding the owner "alice" (password "pw-alice");
// null, with the test failed, when either cannot be made.
inline std::shared_ptr<store::Store> StoreWithAlice(const std::string& dataDir) {
  auto st = store::New(dataDir);
  if (!st) {
    ADD_FAILURE() << st.error().message();
    return nullptr;
  }
  if (auto owner = (*st)->CreateOwner("alice", "pw-alice", std::nullopt); !owner) {
    ADD_FAILURE() << owner.error().message();
    return nullptr;
  }
  return *st;
}

// Runs `serve` (which calls its argument once listening, with the bound
// address) on a thread of its own until the process ends, since serving has
// no stop; returns the port, 0 when the server did not come up within 10 s
// (the test then fails).
inline int ListenInProcess(std::function<void(std::function<void(const std::string&)>)> serve) {
  auto bound = std::make_shared<std::promise<std::string>>();
  std::thread([serve = std::move(serve), bound] {
    serve([bound](const std::string& addr) { bound->set_value(addr); });
  }).detach();
  auto addr = bound->get_future();
  if (addr.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the in-process server did not come up";
    return 0;
  }
  std::string a = addr.get();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Serves `cfg` (its Addr replaced by a free loopback port) in this process;
// the port, as ListenInProcess gives it.
inline int ServeInProcess(server::Config cfg) {
  cfg.Addr = "127.0.0.1:0";
  auto srv = server::New(std::move(cfg));
  return ListenInProcess([srv](auto onListen) { srv->ListenAndServe(std::move(onListen)); });
}

// Serves `handler` alone on the HTTP layer, on a free loopback port, in
// this process; the port, as ListenInProcess gives it.
inline int ServeHandlerInProcess(server::Handler handler) {
  return ListenInProcess([handler = std::move(handler)](auto onListen) {
    server::ListenAndServe("127.0.0.1:0", handler, std::move(onListen));
  });
}

}  // namespace testing_support
