#pragma once
// The tenant's blob storage: connects the blob server to the tenant's event
// store (ownership records) and the process-wide media folder, for members
// only. The blob server itself comes with the media work; Enable is where
// it is installed on the relay.

#include <memory>

#include "pylon/config.hpp"

namespace pylon {

class EventStore;
class Instance;

class BlossomStore {
 public:
  BlossomStore(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events)
      : config_(std::move(config)), events_(std::move(events)) {}

  // Installs the blob routes on the tenant's relay.
  void Enable(Instance& /*instance*/) {}

 private:
  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
};

}  // namespace pylon
