// The names of the client's AI session (ClientAiSession.cpp): where the agent starts, and the
// user's setting that lets a script start it.
#pragma once

namespace ke::studio {

// The agent starts in the folder "AI Session" of the user data folder, which holds the
// client's own agent files and "World", a link to the plexa folder: no server writes there,
// so no world decides what the agent reads first (its instructions, its tool servers); the
// world's files are one step below.
inline constexpr const char* kAgentFolderName = "AI Session";
inline constexpr const char* kAgentWorldLinkName = "World";
// The same for a script: scripts come from servers, and downloaded code may start no local
// process unless the user's own setting kAllowAISessionFromScriptsKey says so.
inline constexpr const char* kAllowAISessionFromScriptsKey = "AI/Session/AllowFromScripts";

} // namespace ke::studio
