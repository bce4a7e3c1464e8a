#pragma once

// The name under which the application server offers the status module and
// under which its clients bind to it: one text on both sides of the wire.
namespace StatusModule {

inline constexpr const char *Name = "KVT83000.rdmSituacao";

} // namespace StatusModule
