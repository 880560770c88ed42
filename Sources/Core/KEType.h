// The engine type registry: every value, resource, component, scene record and enum of
// the program has a 16-bit KEType id with a name and one KETypeInfo record holding its
// enum tables and its fourteen handler slots. Generic code (variants, tree and binary
// serialisation, assets, script bindings) reaches values only through these records.
//
// Filled once at start-up (KETypeRegisterAll, on the start-up thread) and read-only
// afterwards, so every thread reads it without locks. Depends on the logger only.
// The ids and names live in KETypeNames.cpp; the built-in enums register their items
// through their own libraries (KETypeInstall*EnumRegistrars, KETypeEnums.cpp for this one).
#pragma once

#include "Core/KETypeHandlers.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// The engine type ids. Every named id has a constant KETYPE_<name>; the five ids that
// are registered without a name get constants named after their enums.
enum KEType : uint16_t {
  KETYPE_Unknown = 0,
  KETYPE_float = 1,
  KETYPE_double = 2,
  KETYPE_int8 = 3,
  KETYPE_int16 = 4,
  KETYPE_int32 = 5,
  KETYPE_int64 = 6,
  KETYPE_uint8 = 7,
  KETYPE_uint16 = 8,
  KETYPE_uint32 = 9,
  KETYPE_uint64 = 10,
  KETYPE_bool = 11,
  KETYPE_string = 12,
  KETYPE_Colori = 100,
  KETYPE_Color = 101,
  KETYPE_ColorHSL = 102,
  KETYPE_Vec2i = 103,
  KETYPE_Vec2ui = 104,
  KETYPE_Vec2f = 105,
  KETYPE_Vec2d = 106,
  KETYPE_Vec3i = 107,
  KETYPE_Vec3ui = 108,
  KETYPE_Vec3f = 109,
  KETYPE_Vec3d = 110,
  KETYPE_Vec4i = 111,
  KETYPE_Vec4ui = 112,
  KETYPE_Vec4f = 113,
  KETYPE_Vec4d = 114,
  KETYPE_Recti = 115,
  KETYPE_Rect = 116,
  KETYPE_Rangei = 117,
  KETYPE_Range = 118,
  KETYPE_Asset = 119,
  KETYPE_Guid = 120,
  KETYPE_CommandLine = 121,
  KETYPE_Mat3 = 122,
  KETYPE_Mat4 = 123,
  KETYPE_Quat = 124,
  KETYPE_Input = 125,
  KETYPE_Gamepad = 126,
  KETYPE_ConfigMapBasic = 127,
  KETYPE_FileBoxFile = 129,
  KETYPE_Image = 130,
  KETYPE_Frustum = 131,
  KETYPE_KEAny = 132,
  KETYPE_LuaTable = 133,
  KETYPE_LuaTableRef = 134,
  KETYPE_LuaNil = 135,
  KETYPE_AssetLink = 136,
  KETYPE_BufAssetLink = 137,
  KETYPE_Vector_Vec4f = 138,
  KETYPE_Vector_Vec4i = 139,
  KETYPE_Vector_uint32 = 140,
  KETYPE_BinData = 141,
  KETYPE_FontFile = 142,
  KETYPE_Mat3x4f = 143,
  KETYPE_Mat3d = 144,
  KETYPE_Mat4d = 145,
  KETYPE_Mat3x4d = 146,
  KETYPE_Vec2b = 147,
  KETYPE_Vec3b = 148,
  KETYPE_Vec4b = 149,
  KETYPE_AssetList = 150,
  KETYPE_VoxelFile = 151,
  KETYPE_LuaFile = 152,
  KETYPE_ServerAsset = 153,
  KETYPE_ServerObject = 154,
  KETYPE_ServerComponent = 155,
  KETYPE_Interp = 156,
  KETYPE_PixelFormat = 200,
  KETYPE_Space = 201,
  KETYPE_System = 202,
  KETYPE_CpuArch = 203,
  KETYPE_Device = 204,
  KETYPE_VRControllerButton = 205,
  KETYPE_Side = 206,
  KETYPE_CoreMessageLevel = 207,
  KETYPE_DisplayMode = 208,
  KETYPE_GamepadButton = 209,
  KETYPE_GamepadAxis = 210,
  KETYPE_UIWidget = 300,
  KETYPE_Button = 301,
  KETYPE_Window = 302,
  KETYPE_Panel = 303,
  KETYPE_Header = 304,
  KETYPE_Checkbox = 305,
  KETYPE_Inputbox = 306,
  KETYPE_Label = 307,
  KETYPE_Vectorbox = 308,
  KETYPE_Slider = 309,
  KETYPE_Selectbox = 310,
  KETYPE_Colorbox = 311,
  KETYPE_ButtonPanel = 312,
  KETYPE_Rangebox = 313,
  KETYPE_UI = 314,
  KETYPE_UIGlyph = 315,
  KETYPE_Config = 316,
  KETYPE_Atlas = 317,
  KETYPE_AnyVar = 318,
  KETYPE_UIApp = 319,
  KETYPE_UIKeyDown = 320,
  KETYPE_UIKeyUp = 321,
  KETYPE_UIKey = 322,
  KETYPE_UINoValue = 323,
  KETYPE_UIFrameTexture = 324,
  KETYPE_UIFrame = 325,
  KETYPE_WidgetLuaEvent = 326,
  KETYPE_UISize = 327,
  KETYPE_ClientPermission = 331,
  KETYPE_Separator = 334,
  KETYPE_Graph = 335,
  KETYPE_InterpEdit = 336,
  KETYPE_UIPosType = 400,
  KETYPE_UISizeType = 401,
  KETYPE_UIPropertyMode = 402,
  KETYPE_UITextAlign = 403,
  KETYPE_WidgetEvent = 404,
  KETYPE_UIInputType = 405,
  KETYPE_UIButtonType = 406,
  KETYPE_UISliderType = 407,
  KETYPE_UILabelType = 409,
  KETYPE_UIRelativeTo = 410,
  KETYPE_AudioSource = 500,
  KETYPE_AudioMusic = 501,
  KETYPE_AudioFile = 502,
  KETYPE_Audio = 503,
  KETYPE_Object = 600,
  KETYPE_Filter = 601,
  KETYPE_Hit = 602,
  KETYPE_VVCollision = 603,
  KETYPE_Collision = 604,
  KETYPE_VoxelEdit = 605,
  KETYPE_Overlap = 606,
  KETYPE_PhysSimEvent = 607,
  KETYPE_PhysSimEvents = 608,
  KETYPE_Scene = 609,
  KETYPE_ServerSceneSettings = 610,
  KETYPE_VoxelDB = 611,
  KETYPE_VoxelInspectData = 612,
  KETYPE_ServerScene = 613,
  KETYPE_ConfigMap = 614,
  KETYPE_ObjectLink = 615,
  KETYPE_ComponentLink = 616,
  KETYPE_Prefab = 617,
  KETYPE_VarTable = 618,
  KETYPE_VarList = 619,
  KETYPE_VarEnum = 620,
  KETYPE_Component = 700,
  KETYPE_Camera = 701,
  KETYPE_Transform = 702,
  KETYPE_Script = 703,
  KETYPE_Mesh = 704,
  KETYPE_MeshRenderer = 705,
  KETYPE_VoxelData = 706,
  KETYPE_StaticVoxelData = 707,
  KETYPE_VoxelRenderer = 708,
  KETYPE_Sky = 709,
  KETYPE_RigidBody = 710,
  KETYPE_PointLight = 711,
  KETYPE_VoxelDataParams = 712,
  KETYPE_VoxelDataResource = 713,
  KETYPE_Shape = 714,
  KETYPE_BoxShape = 715,
  KETYPE_SphereShape = 716,
  KETYPE_CapsuleShape = 717,
  KETYPE_CylinderShape = 718,
  KETYPE_PolygonShape = 719,
  KETYPE_PolyhedronShape = 720,
  KETYPE_Particles = 721,
  KETYPE_ParticleEmitter = 722,
  KETYPE_ParticleEmitterTime = 723,
  KETYPE_ParticleEmitterBurst = 724,
  KETYPE_ParticleEmitterParams = 725,
  KETYPE_ParticleUpdater = 726,
  KETYPE_ParticleUpdaterSizeOverLife = 727,
  KETYPE_ParticleUpdaterColorOverLife = 728,
  KETYPE_ParticleUpdaterAlphaOverLife = 729,
  KETYPE_ParticleUpdaterAcceleration = 730,
  KETYPE_ParticleUpdaterDrag = 731,
  KETYPE_ParticleUpdaterSpeedOverLife = 732,
  KETYPE_ParticleUpdaterTurbulence = 733,
  KETYPE_ParticleUpdaterAttractor = 734,
  KETYPE_ParticleUpdaterSpinOverLife = 735,
  KETYPE_ParticleEmitterSub = 736,
  KETYPE_ParticleEmitterDistance = 737,
  KETYPE_ParticleUpdaterLights = 738,
  KETYPE_Server = 800,
  KETYPE_Client = 801,
  KETYPE_KE = 803,
  KETYPE_Effect = 900,
  KETYPE_Texture = 901,
  KETYPE_Material = 902,
  KETYPE_Sampler = 903,
  KETYPE_SamplerParams = 904,
  KETYPE_SkyTextureType = 905,
  KETYPE_LightProbeTexture = 906,
  KETYPE_SkyboxTexture = 907,
  KETYPE_HUNormalsTexture = 908,
  KETYPE_TextureArray = 909,
  KETYPE_VPuzzleTextureArray = 911,
  KETYPE_RendererContext = 912,
  KETYPE_TextureArrayLayerImage = 913,
  KETYPE_QvaFile = 914,
  KETYPE_SkyAsset = 915,
  KETYPE_ResourceUsage = 1000,
  KETYPE_PrimitiveTopology = 1001,
  KETYPE_BlendMode = 1002,
  KETYPE_BlendFactor = 1003,
  KETYPE_BlendOp = 1004,
  KETYPE_CullMode = 1006,
  KETYPE_TextureWrap = 1007,
  KETYPE_TextureFiltering = 1008,
  KETYPE_CompareFunc = 1009,
  KETYPE_StencilOp = 1010,
  KETYPE_SamplerBorderColor = 1011,
  KETYPE_BlendParameters = 1012,
  KETYPE_DepthStencilParameters = 1013,
  KETYPE_StencilParams = 1014,
  KETYPE_ShaderType = 1015,
  KETYPE_ShaderFile = 1016,
  KETYPE_TextureArrayAlignmentType = 1017,
  KETYPE_RendererStateFlags = 1018,
  KETYPE_RTAttachmentFlags = 1019,
  KETYPE_ShaderPrecisionType = 1021,
  KETYPE_BackendType = 1022,
  KETYPE_VSyncMode = 1023,
  KETYPE_DepthBufferMode = 1024,
  KETYPE_TextureType = 1025,
  KETYPE_DrawingCommandsFlags = 1026,
  KETYPE_GfxUpdateFrequency = 1027,
  KETYPE_GfxResourceState = 1029,
  KETYPE_GfxResourceStateTransitionMode = 1030,
  KETYPE_GfxFrontFaceWinding = 1031,
  KETYPE_GfxRTAttachmentStoreOp = 1033,
  KETYPE_GfxRTAttachmentLayout = 1034,
  KETYPE_GfxVertexComponent = 1035,
  KETYPE_GfxVertexComponentFormat = 1036,
  KETYPE_GfxShaderResourceType = 1037,
  KETYPE_GfxRTXShaderGroupType = 1038,
  KETYPE_GfxIAccelerationStructureType = 1039,
  KETYPE_GfxIAccelerationStructureUsage = 1040,
  KETYPE_GfxIBufferType = 1041,
  KETYPE_GfxIBufferUsage = 1042,
  KETYPE_GfxITextureUsage = 1044,
  KETYPE_LightprobeMapType = 1045,
  KETYPE_RemoveType = 1100,
  KETYPE_TmpLayerFlags = 1101,
  KETYPE_CopyOperation = 1102,
  KETYPE_InsertOperation = 1103,
  KETYPE_PhysSimEventType = 1104,
  KETYPE_HitType = 1105,
  KETYPE_ServerStateSignal = 1200,
  KETYPE_VoxMeshMethod = 1210,
  KETYPE_VoxMeshAlignment = 1211,
  KETYPE_VoxImageBlendMode = 1212,
  KETYPE_VoxInterpolationMode = 1213,
  KETYPE_VoxRayDirection = 1214,
  KETYPE_VoxRayIsectMode = 1215,
  KETYPE_VoxPointProjMode = 1216,
  KETYPE_VoxProjectionDirSetType = 1217,
  KETYPE_VoxVisualizationMode = 1218,
  KETYPE_UITextureScaleMode = 408,
  KETYPE_UIAlign = 411,
  KETYPE_UIJustify = 412,
  KETYPE_UIOverflow = 413,
  KETYPE_ClientConnectionState = 1020,
};

// Valid ids are 1 to KETYPE_COUNT - 1; 0 means no type and is never registered.
constexpr uint16_t KETYPE_COUNT = 1300;

// The registry record of one id. Records live in a fixed table for the whole process and
// are reached only through KETypeGetInfo; they are never copied.
struct KETypeInfo : KETypeHandlers
{
  uint16_t type = 0;  // the record's own id; non-zero once registered
  uint16_t byRef = 0; // 0 plain value, 1 shared-pointer class or enum
  std::string name;
  std::unordered_map<std::string, int64_t> enumNameToValue;
  std::unordered_map<int64_t, std::string> enumValueToName;
  std::vector<int64_t> enumValues; // in registration order, repeats kept
};

// Registry logging: one line at error (warning) level with the registry's own source
// location; nothing before the logger exists. Always false, so lookups can return it.
bool kelogerr(const char* message);
bool kelogerr(const std::string& message);
bool kelogwarn(const char* message);
bool kelogwarn(const std::string& message);

// The record of an id below KETYPE_COUNT (registered or not); null and an error line otherwise.
KETypeInfo* KETypeGetInfo(uint16_t id);
// Claims an id's record for registration; throws std::runtime_error when the id is out of
// range or already in use.
KETypeInfo& KETypeRegType(uint16_t id);
// Throws std::runtime_error unless the id is registered and named.
void KETypeCheckRegistered(uint16_t id);
// The id's fixed name; "Invalid" when it has none. Answers before any registration.
const char* KETypeGetName(uint16_t id);
// Exact-case lookup in the name map built by KETypeBuildNameMaps; 0 when absent.
uint16_t KETypeGetIdByName(const char* name);
uint16_t KETypeFromFileExtension(std::string_view extension);
bool KETypeIsComponent(uint16_t id);

// The first step of KETypeRegisterAll: the name-to-id maps (exact and lower case) with
// the two aliases "MeshData" and "VoxelObject".
void KETypeBuildNameMaps();
// Fills the whole registry once at start-up: the name maps, then every id of the built-in
// table in its fixed order. Throws what KETypeRegType throws, and std::runtime_error
// "KETypeRegisterAll: no registration for <name>" when an id's registration is missing
// (the math values come from ke_core_math: call KETypeInstallMathRegistrars first).
void KETypeRegisterAll();
// The value block of KETypeRegisterAll, run right after the name maps and before any other
// type: the built-in value types (scalars, core values, core classes), then the platform enums.
void KETypeRegisterValueTypes();

// A registration of one built-in id supplied from a library above this one (the math
// values, the enums of each layer; later the scene, UI and render classes, which so
// replace their stubs). It must
// register exactly that id. Set before KETypeRegisterAll runs; a later call replaces it.
using KETypeRegistrar = void (*)(uint16_t id);
void KETypeSetRegistrar(uint16_t id, KETypeRegistrar registrar);
// Every id registered so far, in registration order.
const std::vector<uint16_t>& KETypeRegistrationOrder();

// The platform enums of the value block (ids 200 to 210) in their order, each through its
// installed registration or this library's default (a stand-in for the enums of libraries
// above this one that were not installed). Other enum ids have their places in the order
// of KETypeRegisterAll; their libraries supply the items like any other registration.
void KETypeRegisterPlatformEnums();

// Class and enum tags: one zero-initialised static object per type; its address is the
// key of the class-to-type map.
template <typename T>
struct KETypeTag
{
  static inline char tag = 0;
};

template <typename T>
const void* KETypeTagOf()
{
  return &KETypeTag<std::remove_cv_t<T>>::tag;
}

uint16_t KETypeOfTag(const void* tag);

// The id registered for the class or enum T; 0 when T was never registered.
template <typename T>
uint16_t KETypeOf()
{
  return KETypeOfTag(KETypeTagOf<T>());
}

// Steps 1 to 4 of every registration: claim the record, enter the tag (when given), set
// type and byRef, copy the name. The caller stores the handler slots afterwards.
KETypeInfo& KETypeRegRecord(uint16_t id, const void* tag, uint16_t byRef);

// Appends one item to an enum record: the value list keeps every pair, the maps keep the
// later name per value and the later value per name.
void KETypeAddEnumItem(KETypeInfo& info, const char* name, int64_t value);

// Registers E as the enum type of an id with its items in argument order. Values widen to
// signed 64 bits from E's underlying type (zero-extended when unsigned).
template <typename E>
void KETypeRegEnum(uint16_t id, std::initializer_list<std::pair<const char*, E>> items)
{
  static_assert(std::is_enum_v<E>);
  KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<E>(), 1);
  for (const auto& [itemName, value] : items)
    KETypeAddEnumItem(info, itemName, static_cast<int64_t>(static_cast<std::underlying_type_t<E>>(value)));
}
