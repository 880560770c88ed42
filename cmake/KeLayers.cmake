# The folders' layer order, declared once. Each line is a layer number and a
# folder below Sources/ (or one header placed on its own, see below). A folder
# library may link, and its sources may include, only what stands on an
# earlier line, and it links only folder libraries it includes something of;
# layer numbers never go down the table. A folder sits by what it depends on,
# not by when its subsystem comes: a leaf library of a late subsystem that
# needs only the math types stands right after them.
#
# A header-only leaf header that a lower folder includes from a later folder
# (the pixel formats the type registry names, the render enums the backend
# interface uses) gets a line of its own, before its first includer; it may
# itself include only what stands above its line.
#
# A new folder is one line here, at its place in the order; a folder library
# missing from the table fails the configure step. Tests/ and Tools/ belong to
# their folder; tests may use anything (they are leaves of the graph).
set(KE_LAYERS
  # layer  folder, or leaf header
  0  km_t
  1  Core/Log
  1  Core/Thread
  1  Core/File
  1  Core/Text
  1  Core/Misc
  1  Core/System
  1  Database/Private/Lzma
  2  Core/Image/PixelFormat.h
  2  Core
  3  Core/Math
  3  Core/Script
  4  LegacyGraphics
  5  Core/Image
  5  Core/Asset
  5  Core/AssetImage
  5  Core/UI
  6  Render/PreRender/RenderEnums.h
  6  Render/Backend/Common
  6  Render/Backend/Null
  6  Render/Backend/OpenGL
  6  Render/Backend/WebGPU
  6  Render/PreRender
  6  Render/PreRender/Resources/Textures
  6  Render/PreRender/Scene
  6  Render/PreRender/Resources
  7  Database/Private/BtStorage
  7  Database/Private
  7  Database/Private/ImportExport
  7  kmRendScene/Shared
  7  game_volume
  7  kmRendScene
  8  Network/Stream
  8  kmVolumeCD
  8  kmLegacyScene
  8  kmPhys
  8  kmImport2D
  8  kmImport3D
  8  game_core
  8  Network/MCP
  8  Scene/Particles/ParticleModes.h
  8  Scene
  8  Audio
  8  PUI
  8  PUI/Widget
  8  PUI/Window
  8  PUI/Manager
  9  Studio/VR
  9  Studio/Assistant
  9  Studio/Server/ClientPermission.h
  9  Studio/Kelvane/DebugLabels.h
  9  Studio/Kelvane/FirstScene.h
  9  Studio/Server/ServerSide.h
  9  Studio/Client/ClientSide.h
  9  Studio/Kelvane
  9  Studio/Client/Common
  9  Studio/Server
  9  Studio/Client
  9  Studio/Render
  10 Studio/App
)

include(${CMAKE_CURRENT_LIST_DIR}/KeLayerCheck.cmake)
