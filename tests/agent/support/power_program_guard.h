#pragma once

// The test runner's guard against this machine's own power programs. Tests run as root on a
// machine whose `shutdown`, `reboot`, `halt`, `poweroff` and `systemctl` are real: every child the
// agent's child layer starts in agent_tests passes this check first, and a program of one of those
// names (by its own name or that of the file it resolves to) outside JORV_STANDIN_ROOT fails the
// running test and is refused, so it never starts. Installed for the whole test binary through a
// GoogleTest environment (power_program_guard.cpp).

#include <optional>
#include <string>
#include <string_view>

namespace jorv::testing {

// Why starting `program` (a bare name looked up on PATH, or a path) would reach one of this
// machine's power programs; none when it would not.
std::optional<std::string> power_program_refusal(std::string_view program);

}  // namespace jorv::testing
