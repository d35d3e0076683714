// The serving loop both systems share: each system's server and its stop
// signal (a signal descriptor, a console event) plug into it.
#pragma once

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/serve_device.h"

namespace varlo {

// `Server` offers one device: Server(ServedDevice&, VirtualDeviceOptions),
// Start(error), path(), Run(stop) until stopped or done, Unplug(). Each
// device is served on its own thread when there are several; one is served
// on the caller's.
template <class Server, class StopSignal>
ServeEnd ServeEach(const std::vector<OfferedDevice>& devices, StopSignal stop) {
  std::vector<std::unique_ptr<Server>> servers;
  for (const OfferedDevice& device : devices) {
    auto server = std::make_unique<Server>(*device.device, device.options);
    std::string error;
    if (!server->Start(error)) {
      std::cerr << "varlo-iap-emulator: " << error << "\n";
      return ServeEnd::NotStarted;  // the servers started so far unplug on the way out
    }
    servers.push_back(std::move(server));
  }
  for (const auto& server : servers) std::cout << server->path() << '\n';
  std::cout << std::flush;

  using StopReason = typename Server::StopReason;
  std::vector<StopReason> reasons(servers.size(), StopReason::Stopped);
  const auto serve = [&](std::size_t i) {
    reasons[i] = servers[i]->Run(stop);
    servers[i]->Unplug();
  };
  if (servers.size() == 1) {
    serve(0);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < servers.size(); ++i) threads.emplace_back(serve, i);
    for (auto& thread : threads) thread.join();
  }
  for (const auto reason : reasons)
    if (reason == StopReason::Failed) return ServeEnd::Failed;
  return ServeEnd::Ended;
}

}  // namespace varlo
