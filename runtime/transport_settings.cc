/*
 * Keeps one process-wide settings object, built on the first call.
 */
#include "runtime/transport_settings.h"

namespace quorle::runtime {

TransportSettings& DefaultTransportSettings() {
  static TransportSettings settings;
  return settings;
}

}  // namespace quorle::runtime
