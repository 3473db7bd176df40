#pragma once
// The store's failures as the core reports them, for every layer that calls the store.

#include "state/core_error.hpp"
#include "store/error.hpp"

namespace talvenor::state {

// The store's kind kept (a record that cannot be encoded is a protocol error), its text without
// a prefix: fmt_core_error adds "store: " or "protocol: " once.
CoreError core_error_of(const store::StoreError& error);

}  // namespace talvenor::state
