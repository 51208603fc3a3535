#include "supervisor.hpp"

namespace velmora {

// Placeholder until the reconnect loop lands: start-up can already be driven
// end to end.
async::Error run(client&) { return {}; }

}  // namespace velmora
