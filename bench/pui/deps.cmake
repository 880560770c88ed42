set(BENCH_DEPS_pui ke_pui ke_pui_atlas_builder ke_render_backend_opengl)
# The atlas lookup reads the test atlas from the source tree; the text and glyph benchmarks
# read the generated atlas and the installed fonts; the mesh object reads the shipped UI
# materials.
target_compile_definitions(bench_pui PRIVATE KE_SOURCE_ROOT="${KE_ROOT}" KE_UI_ATLAS_DIR="${KE_UI_ATLAS_DIR}"
                                             KE_UI_FONT_REGULAR="${KE_UI_FONT_REGULAR}")
add_dependencies(bench_pui ke_pui_atlas)
