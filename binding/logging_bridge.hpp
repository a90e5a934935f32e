// Forwards the core's log records to Python `logging` while the module is loaded.
#pragma once

namespace vesk::binding {
void install_logging_bridge();
}
