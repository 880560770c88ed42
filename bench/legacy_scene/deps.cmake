set(BENCH_DEPS_legacy_scene ke_legacy_scene)
# The peer: Bullet's dynamic-tree broadphase (libbullet-dev), bench only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KE_BULLET REQUIRED IMPORTED_TARGET bullet)
target_link_libraries(bench_legacy_scene PRIVATE PkgConfig::KE_BULLET)
