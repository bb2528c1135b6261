// A bridge line from the environment or a configuration file, as it becomes
// an option of tor's configuration. A line that parses gives an option value
// without control characters (nothing can start a second option), which
// parses again to the same bridge; its transport is the one the line names
// (whether tor knows such a transport name is checked where the helper is
// set up).
#include <string>

#include "fuzz.hpp"
#include "tor/bridge.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

bool same(const BridgeLine& a, const BridgeLine& b) {
    return a.transport == b.transport && a.address == b.address && a.fingerprint == b.fingerprint &&
           a.arguments == b.arguments;
}

}  // namespace

FUZZ_TARGET(data, size) {
    const std::string_view line = as_text(input_view(data, size));
    const auto transport = bridge_transport(line);
    const auto bridge = parse_bridge_line(line);
    if (!bridge) return 0;
    FUZZ_CHECK(bridge->transport == transport);
    const std::string value = bridge->option_value();
    for (char c : value) FUZZ_CHECK((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '#') || c == '\t');
    const auto again = parse_bridge_line(value);
    FUZZ_CHECK(again && same(*again, *bridge) && again->option_value() == value);
    return 0;
}
