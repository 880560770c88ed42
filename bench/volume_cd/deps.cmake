set(BENCH_DEPS_volume_cd ke_volume_cd)
# The peer: Bullet's narrow phase and ray test (libbullet-dev), bench only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KE_BULLET REQUIRED IMPORTED_TARGET bullet)
target_link_libraries(bench_volume_cd PRIVATE PkgConfig::KE_BULLET)
