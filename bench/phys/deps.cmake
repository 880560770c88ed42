set(BENCH_DEPS_phys ke_phys ke_legacy_scene)
# The peer: Bullet's discrete dynamics world (libbullet-dev), bench only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KE_BULLET REQUIRED IMPORTED_TARGET bullet)
target_link_libraries(bench_phys PRIVATE PkgConfig::KE_BULLET)
