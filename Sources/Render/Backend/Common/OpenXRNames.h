/*
 * Turns a numeric OpenXR value into the spelling of its enumerator, with one function each for
 * results, session states, structure types and color spaces. Each function is a switch whose case
 * labels the preprocessor makes from lists of (name, value) pairs, so nothing is allocated and no
 * state is shared between calls. Results and structure types draw on two lists, the packaged one
 * and the later one defined here; the other two use the packaged list alone. A number outside the
 * lists gets a fixed text, never a null pointer.
 */
#pragma once
// The names of OpenXR enumeration values for log lines, as the OpenXR registry spells them:
// the packaged reflection header's lists (registry 1.0.20) and, below, our own list of the
// values the registry added up to 1.0.34. Header-only, so that the GL backend's swap-chain
// lines use the same tables as the device.
#include <openxr/openxr.h>
#include <openxr/openxr_reflection.h>

#include <cstdint>

// Result codes added after 1.0.20 (name, value).
#define KE_XR_LIST_RESULTS_AFTER_1_0_20(_)                               \
  _(XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_FB, -1000113000)              \
  _(XR_ERROR_SPACE_COMPONENT_NOT_ENABLED_FB, -1000113001)                \
  _(XR_ERROR_SPACE_COMPONENT_STATUS_PENDING_FB, -1000113002)             \
  _(XR_ERROR_SPACE_COMPONENT_STATUS_ALREADY_SET_FB, -1000113003)         \
  _(XR_ERROR_RENDER_MODEL_KEY_INVALID_FB, -1000119000)                   \
  _(XR_RENDER_MODEL_UNAVAILABLE_FB, 1000119020)                          \
  _(XR_ERROR_MARKER_DETECTOR_PERMISSION_DENIED_ML, -1000138000)          \
  _(XR_ERROR_MARKER_DETECTOR_LOCATE_FAILED_ML, -1000138001)              \
  _(XR_ERROR_MARKER_DETECTOR_INVALID_DATA_QUERY_ML, -1000138002)         \
  _(XR_ERROR_MARKER_DETECTOR_INVALID_CREATE_INFO_ML, -1000138003)        \
  _(XR_ERROR_MARKER_INVALID_ML, -1000138004)                             \
  _(XR_ERROR_LOCALIZATION_MAP_INCOMPATIBLE_ML, -1000139000)              \
  _(XR_ERROR_LOCALIZATION_MAP_UNAVAILABLE_ML, -1000139001)               \
  _(XR_ERROR_LOCALIZATION_MAP_FAIL_ML, -1000139002)                      \
  _(XR_ERROR_LOCALIZATION_MAP_IMPORT_EXPORT_PERMISSION_DENIED_ML, -1000139003) \
  _(XR_ERROR_LOCALIZATION_MAP_PERMISSION_DENIED_ML, -1000139004)         \
  _(XR_ERROR_LOCALIZATION_MAP_ALREADY_EXISTS_ML, -1000139005)            \
  _(XR_ERROR_LOCALIZATION_MAP_CANNOT_EXPORT_CLOUD_MAP_ML, -1000139006)   \
  _(XR_SCENE_MARKER_DATA_NOT_STRING_MSFT, 1000147000)                    \
  _(XR_ERROR_SPACE_MAPPING_INSUFFICIENT_FB, -1000169000)                 \
  _(XR_ERROR_SPACE_LOCALIZATION_FAILED_FB, -1000169001)                  \
  _(XR_ERROR_SPACE_NETWORK_TIMEOUT_FB, -1000169002)                      \
  _(XR_ERROR_SPACE_NETWORK_REQUEST_FAILED_FB, -1000169003)               \
  _(XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_FB, -1000169004)               \
  _(XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_META, -1000266000) \
  _(XR_ENVIRONMENT_DEPTH_NOT_AVAILABLE_META, 1000291000)                 \
  _(XR_ERROR_HINT_ALREADY_SET_QCOM, -1000306000)                         \
  _(XR_ERROR_NOT_AN_ANCHOR_HTC, -1000319000)                             \
  _(XR_ERROR_SPACE_NOT_LOCATABLE_EXT, -1000429000)                       \
  _(XR_ERROR_PLANE_DETECTION_PERMISSION_DENIED_EXT, -1000429001)         \
  _(XR_ERROR_FUTURE_PENDING_EXT, -1000469001)                            \
  _(XR_ERROR_FUTURE_INVALID_EXT, -1000469002)                            \
  _(XR_ERROR_SYSTEM_NOTIFICATION_PERMISSION_DENIED_ML, -1000473000)      \
  _(XR_ERROR_SYSTEM_NOTIFICATION_INCOMPATIBLE_SKU_ML, -1000473001)

// Structure types added after 1.0.20 (name, value), by extension.
#define KE_XR_LIST_STRUCTURE_TYPES_AFTER_1_0_20(_)                          \
  /* XR_FB_body_tracking */                                                 \
  _(XR_TYPE_BODY_TRACKER_CREATE_INFO_FB, 1000076001)                        \
  _(XR_TYPE_BODY_JOINTS_LOCATE_INFO_FB, 1000076002)                         \
  _(XR_TYPE_SYSTEM_BODY_TRACKING_PROPERTIES_FB, 1000076004)                 \
  _(XR_TYPE_BODY_JOINT_LOCATIONS_FB, 1000076005)                            \
  _(XR_TYPE_BODY_SKELETON_FB, 1000076006)                                   \
  /* XR_EXT_dpad_binding */                                                 \
  _(XR_TYPE_INTERACTION_PROFILE_DPAD_BINDING_EXT, 1000078000)               \
  /* XR_HTC_facial_tracking */                                              \
  _(XR_TYPE_SYSTEM_FACIAL_TRACKING_PROPERTIES_HTC, 1000104000)              \
  _(XR_TYPE_FACIAL_TRACKER_CREATE_INFO_HTC, 1000104001)                     \
  _(XR_TYPE_FACIAL_EXPRESSIONS_HTC, 1000104002)                             \
  /* XR_FB_spatial_entity */                                                \
  _(XR_TYPE_SPACE_COMPONENT_STATUS_FB, 1000113001)                          \
  _(XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_FB, 1000113003)                      \
  _(XR_TYPE_SYSTEM_SPATIAL_ENTITY_PROPERTIES_FB, 1000113004)                \
  _(XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_FB, 1000113005)       \
  _(XR_TYPE_EVENT_DATA_SPACE_SET_STATUS_COMPLETE_FB, 1000113006)            \
  _(XR_TYPE_SPACE_COMPONENT_STATUS_SET_INFO_FB, 1000113007)                 \
  /* XR_FB_keyboard_tracking */                                             \
  _(XR_TYPE_SYSTEM_KEYBOARD_TRACKING_PROPERTIES_FB, 1000116002)             \
  _(XR_TYPE_KEYBOARD_TRACKING_QUERY_FB, 1000116004)                         \
  _(XR_TYPE_KEYBOARD_SPACE_CREATE_INFO_FB, 1000116009)                      \
  /* XR_FB_passthrough's later revisions */                                \
  _(XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES2_FB, 1000118006)                  \
  _(XR_TYPE_PASSTHROUGH_BRIGHTNESS_CONTRAST_SATURATION_FB, 1000118023)      \
  /* XR_FB_render_model */                                                  \
  _(XR_TYPE_RENDER_MODEL_PATH_INFO_FB, 1000119000)                          \
  _(XR_TYPE_RENDER_MODEL_PROPERTIES_FB, 1000119001)                         \
  _(XR_TYPE_RENDER_MODEL_BUFFER_FB, 1000119002)                             \
  _(XR_TYPE_RENDER_MODEL_LOAD_INFO_FB, 1000119003)                          \
  _(XR_TYPE_SYSTEM_RENDER_MODEL_PROPERTIES_FB, 1000119004)                  \
  _(XR_TYPE_RENDER_MODEL_CAPABILITIES_REQUEST_FB, 1000119005)               \
  /* XR_ML_frame_end_info, XR_ML_global_dimmer, XR_ML_compat */             \
  _(XR_TYPE_FRAME_END_INFO_ML, 1000135000)                                  \
  _(XR_TYPE_GLOBAL_DIMMER_FRAME_END_INFO_ML, 1000136000)                    \
  _(XR_TYPE_COORDINATE_SPACE_CREATE_INFO_ML, 1000137000)                    \
  /* XR_ML_marker_understanding */                                          \
  _(XR_TYPE_SYSTEM_MARKER_UNDERSTANDING_PROPERTIES_ML, 1000138000)          \
  _(XR_TYPE_MARKER_DETECTOR_CREATE_INFO_ML, 1000138001)                     \
  _(XR_TYPE_MARKER_DETECTOR_ARUCO_INFO_ML, 1000138002)                      \
  _(XR_TYPE_MARKER_DETECTOR_SIZE_INFO_ML, 1000138003)                       \
  _(XR_TYPE_MARKER_DETECTOR_APRIL_TAG_INFO_ML, 1000138004)                  \
  _(XR_TYPE_MARKER_DETECTOR_CUSTOM_PROFILE_INFO_ML, 1000138005)             \
  _(XR_TYPE_MARKER_DETECTOR_SNAPSHOT_INFO_ML, 1000138006)                   \
  _(XR_TYPE_MARKER_DETECTOR_STATE_ML, 1000138007)                           \
  _(XR_TYPE_MARKER_SPACE_CREATE_INFO_ML, 1000138008)                        \
  /* XR_ML_localization_map */                                              \
  _(XR_TYPE_LOCALIZATION_MAP_ML, 1000139000)                                \
  _(XR_TYPE_EVENT_DATA_LOCALIZATION_CHANGED_ML, 1000139001)                 \
  _(XR_TYPE_MAP_LOCALIZATION_REQUEST_INFO_ML, 1000139002)                   \
  _(XR_TYPE_LOCALIZATION_MAP_IMPORT_INFO_ML, 1000139003)                    \
  _(XR_TYPE_LOCALIZATION_ENABLE_EVENTS_INFO_ML, 1000139004)                 \
  /* XR_MSFT_scene_marker */                                                \
  _(XR_TYPE_SCENE_MARKERS_MSFT, 1000147000)                                 \
  _(XR_TYPE_SCENE_MARKER_TYPE_FILTER_MSFT, 1000147001)                      \
  _(XR_TYPE_SCENE_MARKER_QR_CODES_MSFT, 1000147002)                         \
  /* XR_FB_spatial_entity_query */                                          \
  _(XR_TYPE_SPACE_QUERY_INFO_FB, 1000156001)                                \
  _(XR_TYPE_SPACE_QUERY_RESULTS_FB, 1000156002)                             \
  _(XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_FB, 1000156003)              \
  _(XR_TYPE_SPACE_COMPONENT_FILTER_INFO_FB, 1000156052)                     \
  _(XR_TYPE_SPACE_UUID_FILTER_INFO_FB, 1000156054)                          \
  _(XR_TYPE_EVENT_DATA_SPACE_QUERY_RESULTS_AVAILABLE_FB, 1000156103)        \
  _(XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_FB, 1000156104)                 \
  /* XR_FB_spatial_entity_storage */                                        \
  _(XR_TYPE_SPACE_SAVE_INFO_FB, 1000158000)                                 \
  _(XR_TYPE_SPACE_ERASE_INFO_FB, 1000158001)                                \
  _(XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_FB, 1000158106)                  \
  _(XR_TYPE_EVENT_DATA_SPACE_ERASE_COMPLETE_FB, 1000158107)                 \
  /* XR_FB_spatial_entity_sharing */                                        \
  _(XR_TYPE_SPACE_SHARE_INFO_FB, 1000169001)                                \
  _(XR_TYPE_EVENT_DATA_SPACE_SHARE_COMPLETE_FB, 1000169002)                 \
  /* XR_FB_haptic_amplitude_envelope */                                     \
  _(XR_TYPE_HAPTIC_AMPLITUDE_ENVELOPE_VIBRATION_FB, 1000173001)             \
  /* XR_FB_scene */                                                         \
  _(XR_TYPE_SEMANTIC_LABELS_FB, 1000175000)                                 \
  _(XR_TYPE_ROOM_LAYOUT_FB, 1000175001)                                     \
  _(XR_TYPE_BOUNDARY_2D_FB, 1000175002)                                     \
  _(XR_TYPE_SEMANTIC_LABELS_SUPPORT_INFO_FB, 1000175010)                    \
  /* XR_ALMALENCE_digital_lens_control */                                   \
  _(XR_TYPE_DIGITAL_LENS_CONTROL_ALMALENCE, 1000196000)                     \
  /* XR_FB_scene_capture, XR_FB_spatial_entity_container */                 \
  _(XR_TYPE_EVENT_DATA_SCENE_CAPTURE_COMPLETE_FB, 1000198001)               \
  _(XR_TYPE_SCENE_CAPTURE_REQUEST_INFO_FB, 1000198050)                      \
  _(XR_TYPE_SPACE_CONTAINER_FB, 1000199000)                                 \
  /* XR_META_foveation_eye_tracked */                                       \
  _(XR_TYPE_FOVEATION_EYE_TRACKED_PROFILE_CREATE_INFO_META, 1000200000)     \
  _(XR_TYPE_FOVEATION_EYE_TRACKED_STATE_META, 1000200001)                   \
  _(XR_TYPE_SYSTEM_FOVEATION_EYE_TRACKED_PROPERTIES_META, 1000200002)       \
  /* XR_FB_face_tracking */                                                 \
  _(XR_TYPE_FACE_EXPRESSION_INFO_FB, 1000201002)                            \
  _(XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES_FB, 1000201004)                 \
  _(XR_TYPE_FACE_TRACKER_CREATE_INFO_FB, 1000201005)                        \
  _(XR_TYPE_FACE_EXPRESSION_WEIGHTS_FB, 1000201006)                         \
  /* XR_FB_eye_tracking_social */                                           \
  _(XR_TYPE_EYE_TRACKER_CREATE_INFO_FB, 1000202001)                         \
  _(XR_TYPE_EYE_GAZES_INFO_FB, 1000202002)                                  \
  _(XR_TYPE_EYE_GAZES_FB, 1000202003)                                       \
  _(XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_FB, 1000202004)                  \
  /* XR_FB_passthrough_keyboard_hands, XR_FB_composition_layer_settings */  \
  _(XR_TYPE_PASSTHROUGH_KEYBOARD_HANDS_INTENSITY_FB, 1000203002)            \
  _(XR_TYPE_COMPOSITION_LAYER_SETTINGS_FB, 1000204000)                      \
  /* XR_FB_haptic_pcm */                                                    \
  _(XR_TYPE_HAPTIC_PCM_VIBRATION_FB, 1000209001)                            \
  _(XR_TYPE_DEVICE_PCM_SAMPLE_RATE_STATE_FB, 1000209002)                    \
  /* XR_FB_composition_layer_depth_test */                                  \
  _(XR_TYPE_COMPOSITION_LAYER_DEPTH_TEST_FB, 1000212000)                    \
  /* XR_META_local_dimming, XR_META_passthrough_preferences */              \
  _(XR_TYPE_LOCAL_DIMMING_FRAME_END_INFO_META, 1000216000)                  \
  _(XR_TYPE_PASSTHROUGH_PREFERENCES_META, 1000217000)                       \
  /* XR_META_virtual_keyboard */                                            \
  _(XR_TYPE_SYSTEM_VIRTUAL_KEYBOARD_PROPERTIES_META, 1000219001)            \
  _(XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_META, 1000219002)                  \
  _(XR_TYPE_VIRTUAL_KEYBOARD_SPACE_CREATE_INFO_META, 1000219003)            \
  _(XR_TYPE_VIRTUAL_KEYBOARD_LOCATION_INFO_META, 1000219004)                \
  _(XR_TYPE_VIRTUAL_KEYBOARD_MODEL_VISIBILITY_SET_INFO_META, 1000219005)    \
  _(XR_TYPE_VIRTUAL_KEYBOARD_ANIMATION_STATE_META, 1000219006)              \
  _(XR_TYPE_VIRTUAL_KEYBOARD_MODEL_ANIMATION_STATES_META, 1000219007)       \
  _(XR_TYPE_VIRTUAL_KEYBOARD_TEXTURE_DATA_META, 1000219009)                 \
  _(XR_TYPE_VIRTUAL_KEYBOARD_INPUT_INFO_META, 1000219010)                   \
  _(XR_TYPE_VIRTUAL_KEYBOARD_TEXT_CONTEXT_CHANGE_INFO_META, 1000219011)     \
  _(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_META, 1000219014)       \
  _(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_BACKSPACE_META, 1000219015)         \
  _(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_ENTER_META, 1000219016)             \
  _(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_META, 1000219017)             \
  _(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_HIDDEN_META, 1000219018)            \
  /* XR_OCULUS_external_camera, XR_META_vulkan_swapchain_create_info */     \
  _(XR_TYPE_EXTERNAL_CAMERA_OCULUS, 1000226000)                             \
  _(XR_TYPE_VULKAN_SWAPCHAIN_CREATE_INFO_META, 1000227000)                  \
  /* XR_META_performance_metrics */                                         \
  _(XR_TYPE_PERFORMANCE_METRICS_STATE_META, 1000232001)                     \
  _(XR_TYPE_PERFORMANCE_METRICS_COUNTER_META, 1000232002)                   \
  /* XR_FB_spatial_entity_storage_batch, XR_FB_spatial_entity_user */       \
  _(XR_TYPE_SPACE_LIST_SAVE_INFO_FB, 1000238000)                            \
  _(XR_TYPE_EVENT_DATA_SPACE_LIST_SAVE_COMPLETE_FB, 1000238001)             \
  _(XR_TYPE_SPACE_USER_CREATE_INFO_FB, 1000241001)                          \
  /* XR_META_headset_id */                                                  \
  _(XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_META, 1000245000)                  \
  /* XR_META_recommended_layer_resolution */                                \
  _(XR_TYPE_RECOMMENDED_LAYER_RESOLUTION_META, 1000254000)                  \
  _(XR_TYPE_RECOMMENDED_LAYER_RESOLUTION_GET_INFO_META, 1000254001)         \
  /* XR_META_passthrough_color_lut */                                       \
  _(XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_META, 1000266000)             \
  _(XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_META, 1000266001)             \
  _(XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_META, 1000266002)       \
  _(XR_TYPE_PASSTHROUGH_COLOR_MAP_LUT_META, 1000266100)                     \
  _(XR_TYPE_PASSTHROUGH_COLOR_MAP_INTERPOLATED_LUT_META, 1000266101)        \
  /* XR_META_spatial_entity_mesh */                                         \
  _(XR_TYPE_SPACE_TRIANGLE_MESH_GET_INFO_META, 1000269001)                  \
  _(XR_TYPE_SPACE_TRIANGLE_MESH_META, 1000269002)                           \
  /* XR_META_passthrough_layer_resumed_event */                             \
  _(XR_TYPE_EVENT_DATA_PASSTHROUGH_LAYER_RESUMED_META, 1000282000)          \
  /* XR_FB_face_tracking2 */                                                \
  _(XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES2_FB, 1000287013)                \
  _(XR_TYPE_FACE_TRACKER_CREATE_INFO2_FB, 1000287014)                       \
  _(XR_TYPE_FACE_EXPRESSION_INFO2_FB, 1000287015)                           \
  _(XR_TYPE_FACE_EXPRESSION_WEIGHTS2_FB, 1000287016)                        \
  /* XR_META_environment_depth */                                           \
  _(XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_META, 1000291000)        \
  _(XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_CREATE_INFO_META, 1000291001)       \
  _(XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_META, 1000291002)             \
  _(XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_META, 1000291003)          \
  _(XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_META, 1000291004)                  \
  _(XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_META, 1000291005)                       \
  _(XR_TYPE_ENVIRONMENT_DEPTH_HAND_REMOVAL_SET_INFO_META, 1000291006)       \
  _(XR_TYPE_SYSTEM_ENVIRONMENT_DEPTH_PROPERTIES_META, 1000291007)           \
  /* XR_HTC_passthrough, XR_HTC_foveation, XR_HTC_anchor */                 \
  _(XR_TYPE_PASSTHROUGH_CREATE_INFO_HTC, 1000317001)                        \
  _(XR_TYPE_PASSTHROUGH_COLOR_HTC, 1000317002)                              \
  _(XR_TYPE_PASSTHROUGH_MESH_TRANSFORM_INFO_HTC, 1000317003)                \
  _(XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_HTC, 1000317004)                  \
  _(XR_TYPE_FOVEATION_APPLY_INFO_HTC, 1000318000)                           \
  _(XR_TYPE_FOVEATION_DYNAMIC_MODE_INFO_HTC, 1000318001)                    \
  _(XR_TYPE_FOVEATION_CUSTOM_MODE_INFO_HTC, 1000318002)                     \
  _(XR_TYPE_SYSTEM_ANCHOR_PROPERTIES_HTC, 1000319000)                       \
  _(XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_HTC, 1000319001)                     \
  /* XR_EXT_active_action_set_priority, XR_MNDX_force_feedback_curl */      \
  _(XR_TYPE_ACTIVE_ACTION_SET_PRIORITIES_EXT, 1000373000)                   \
  _(XR_TYPE_SYSTEM_FORCE_FEEDBACK_CURL_PROPERTIES_MNDX, 1000375000)         \
  _(XR_TYPE_FORCE_FEEDBACK_CURL_APPLY_LOCATIONS_MNDX, 1000375001)           \
  /* XR_EXT_hand_tracking_data_source */                                    \
  _(XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT, 1000428000)                 \
  _(XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT, 1000428001)                \
  /* XR_EXT_plane_detection */                                              \
  _(XR_TYPE_PLANE_DETECTOR_CREATE_INFO_EXT, 1000429001)                     \
  _(XR_TYPE_PLANE_DETECTOR_BEGIN_INFO_EXT, 1000429002)                      \
  _(XR_TYPE_PLANE_DETECTOR_GET_INFO_EXT, 1000429003)                        \
  _(XR_TYPE_PLANE_DETECTOR_LOCATIONS_EXT, 1000429004)                       \
  _(XR_TYPE_PLANE_DETECTOR_LOCATION_EXT, 1000429005)                        \
  _(XR_TYPE_PLANE_DETECTOR_POLYGON_BUFFER_EXT, 1000429006)                  \
  _(XR_TYPE_SYSTEM_PLANE_DETECTION_PROPERTIES_EXT, 1000429007)              \
  /* XR_EXT_future, XR_EXT_user_presence */                                 \
  _(XR_TYPE_FUTURE_CANCEL_INFO_EXT, 1000469000)                             \
  _(XR_TYPE_FUTURE_POLL_INFO_EXT, 1000469001)                               \
  _(XR_TYPE_FUTURE_COMPLETION_EXT, 1000469002)                              \
  _(XR_TYPE_FUTURE_POLL_RESULT_EXT, 1000469003)                             \
  _(XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT, 1000470000)               \
  _(XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT, 1000470001)                \
  /* XR_ML_user_calibration, XR_ML_system_notifications */                  \
  _(XR_TYPE_EVENT_DATA_HEADSET_FIT_CHANGED_ML, 1000472000)                  \
  _(XR_TYPE_EVENT_DATA_EYE_CALIBRATION_CHANGED_ML, 1000472001)              \
  _(XR_TYPE_USER_CALIBRATION_ENABLE_EVENTS_INFO_ML, 1000472002)             \
  _(XR_TYPE_SYSTEM_NOTIFICATIONS_SET_INFO_ML, 1000473000)

namespace ke::openxr_names {

// Makes one case from one (name, value) pair: (XR_ERROR_FUTURE_PENDING_EXT, -1000469001) becomes a
// label for -1000469001 that returns the text "XR_ERROR_FUTURE_PENDING_EXT". The # operator quotes
// the name without looking it up, and the label uses the number, so a name that the included
// openxr.h does not declare still compiles. For the same reason nothing checks the name against
// the number: a mistyped number in a list compiles and puts a wrong name in the log. Each case
// returns at once, so none needs a break.
#define KE_XR_NAME_CASE(name, value) \
  case value: return #name;

// Names a result code of either sign. Negative codes are errors and the rest are successes, but
// the text does not say which: -1000119000 gives XR_ERROR_RENDER_MODEL_KEY_INVALID_FB, while
// 1000119020 gives XR_RENDER_MODEL_UNAVAILABLE_FB, a success code by its sign. The returned
// pointer is a string literal, so it stays valid for the whole run and must be neither freed nor
// written to. The fallback text does not contain the number, so a log line that has to identify an
// unlisted code must print the number as well.
inline const char* ResultName(int64_t result)
{
  // The value is compared in 64 bits. An XrResult widens with its sign kept, so the negative
  // labels match, and a larger number is not cut down to a listed one: 4294967296 reaches the
  // default, where a 32-bit parameter would make it 0 and report XR_SUCCESS. A negative code must
  // not pass through an unsigned 32-bit type on its way here, since -1 would arrive as 4294967295
  // and match nothing. Switching on an integer also allows labels that are no enumerators of
  // XrResult in the included header.
  switch (result) {
    // The two lists must not share a number, because a switch cannot hold two equal case labels.
    // If the packaged reflection header is replaced by a newer one that already lists, say,
    // -1000429000, the build stops at this switch with a duplicate case error until that pair is
    // taken out of KE_XR_LIST_RESULTS_AFTER_1_0_20. The order of the two lists has no effect on
    // the answer.
    XR_LIST_ENUM_XrResult(KE_XR_NAME_CASE)
    KE_XR_LIST_RESULTS_AFTER_1_0_20(KE_XR_NAME_CASE)
    default: return "unknown result XR_?";
  }
}

// Works as ResultName does, for session states: 5 gives XR_SESSION_STATE_FOCUSED. The value 0 is
// itself listed and gives XR_SESSION_STATE_UNKNOWN, whereas the text that begins with "unknown
// session state" means that the number is not in the list. The two look alike in a log but tell
// different things.
inline const char* SessionStateName(int64_t state)
{
  // The parameter is a plain integer, so the compiler accepts a value of another OpenXR
  // enumeration without complaint. A result or structure type passed by mistake is looked up as a
  // state, and a small number such as 3 then comes back with a valid but unrelated name.
  switch (state) {
    // The packaged list is the only source here, so a state that it does not hold ends in the
    // default. Naming such a state takes a further list in the same (name, value) form, expanded
    // next to this one as the results have it, and its numbers must again differ from the packaged
    // ones.
    XR_LIST_ENUM_XrSessionState(KE_XR_NAME_CASE)
    default: return "unknown session state XR_SESSION_STATE_?";
  }
}

// Names the number in the type field with which OpenXR structures and events begin: 1000470000
// gives XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT. It takes the number and not a pointer, so it
// reads nothing from the structure and can name one whose layout the included header does not
// declare. It also knows nothing of the next chain; to log a whole chain, the caller walks it and
// calls this once for each structure.
inline const char* StructureTypeName(int64_t type)
{
  // Structure types and result codes reuse the same numbers, so the switches cannot be merged into
  // one table. For example, 1000147000 is XR_TYPE_SCENE_MARKERS_MSFT here and
  // XR_SCENE_MARKER_DATA_NOT_STRING_MSFT in ResultName. Calling the wrong function can therefore
  // return a believable wrong name instead of the fallback text.
  switch (type) {
    // As with the results, a number found in both lists stops the build. In the later list the
    // numbers of one extension share their leading digits, as XR_EXT_plane_detection does from
    // 1000429001 to 1000429007, which helps in placing a new pair or spotting a stray one. Each
    // line of the list but the last needs its trailing backslash, or the macro ends early. Notes
    // inside the list must stay in the block form, because lines are joined before comments are
    // removed and a two-slash comment would swallow all the pairs after it.
    XR_LIST_ENUM_XrStructureType(KE_XR_NAME_CASE)
    KE_XR_LIST_STRUCTURE_TYPES_AFTER_1_0_20(KE_XR_NAME_CASE)
    default: return "unknown structure type XR_TYPE_?";
  }
}

// Names a color space of the XR_FB_color_space extension: 2 gives XR_COLOR_SPACE_REC709_FB. The
// result is a string literal under the same terms as in ResultName, so it can be stored or handed
// to a logger without a copy.
inline const char* ColorSpaceName(int64_t colorSpace)
{
  // Zero is a real entry in this enumeration, XR_COLOR_SPACE_UNMANAGED_FB, and not a marker for
  // "no value". A variable that was left at zero is therefore logged as a valid color space and
  // not with the fallback text.
  switch (colorSpace) {
    // This is the last use of KE_XR_NAME_CASE, which is undefined after this function so that it
    // does not reach the files that include this header. A further name function has to stand
    // above that #undef. The two KE_XR_LIST macros, by contrast, stay defined for those files,
    // which can expand them with a macro of their own that takes a name and a value.
    XR_LIST_ENUM_XrColorSpaceFB(KE_XR_NAME_CASE)
    default: return "unknown color space XR_COLOR_SPACE_?";
  }
}

#undef KE_XR_NAME_CASE

} // namespace ke::openxr_names
