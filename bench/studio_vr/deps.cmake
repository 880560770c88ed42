set(BENCH_DEPS_studio_vr ke_studio_vr ke_render_backend_opengl ke_core_image)
add_dependencies(bench_studio_vr ke_fake_xr_runtime)
target_compile_definitions(bench_studio_vr PRIVATE KE_FAKE_XR_RUNTIME="$<TARGET_FILE:ke_fake_xr_runtime>")
target_include_directories(bench_studio_vr PRIVATE ${KE_ROOT}/Sources/Studio/VR/Tests/FakeXrRuntime)
