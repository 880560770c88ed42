set(BENCH_DEPS_render_scene ke_render_prerender_resources ke_render_prerender_scene ke_render_backend_null
    ke_render_backend_opengl)
# The plain-GL peer lives with the GL benchmarks.
target_sources(bench_render_scene PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/render_opengl/PlainGLPeer.cpp)
