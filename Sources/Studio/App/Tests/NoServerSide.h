// A server maker that makes none: the default flavour installs the real server side at
// start-up unless a maker is already set, so a test that wants a client-only studio
// sets this one.
#pragma once

#include "Studio/Client/ClientSide.h"
#include "Studio/Server/ServerSide.h"

#include <memory>

namespace ke::studio {
inline std::unique_ptr<ServerSide> NoServerSide() { return nullptr; }
// The same for the client side: the client-hosting flavours install the real client.
inline std::unique_ptr<ClientSide> NoClientSide() { return nullptr; }
} // namespace ke::studio
