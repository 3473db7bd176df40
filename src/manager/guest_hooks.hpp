#pragma once
// What the account manager asks of guest access without depending on it: guest access sits above
// the manager, so the manager declares this small interface and the guest feature implements it,
// as the engine's runtime hooks are done. The core holds one, from its configuration.
//
//   config.guest_hooks = std::make_shared<features::guests::CoreGuestHooks>();
//
// Thread rules: called from a runtime's own tasks, with no lock held; an implementation must not
// block on that runtime.

#include <memory>

#include "common/uuid.hpp"

namespace talvenor::manager {

class ClientCore;

class GuestHooks {
 public:
  virtual ~GuestHooks() = default;
  // A managed guest's runtime reported a channel gone: its project's channels go with it.
  virtual void channel_removed(const std::shared_ptr<ClientCore>& core, common::Uuid account,
                               common::Uuid channel) = 0;
  // The guest profiles linked to the account may have changed (a new account, a new profile): a
  // linked sync that yields to one already running and whose result is dropped.
  virtual void linked_sync(const std::shared_ptr<ClientCore>& core, common::Uuid account) = 0;
};

}  // namespace talvenor::manager
