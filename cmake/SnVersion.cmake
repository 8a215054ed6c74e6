# Stamps a target with the fixed file version record that the platform's
# version reader finds in the ELF section ".sn_version": 13 little-endian
# words, signature 0xFEEF04BD first. A program's own sources also get the
# same version as the text SN_PROGRAM_VERSION ("1.0.0.8"), for --version.
function(sn_stamp_version target a b c d)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.c)
  math(EXPR ms "(${a} << 16) | ${b}")
  math(EXPR ls "(${c} << 16) | ${d}")
  file(WRITE ${src}.in
"/* generated: fixed file version of ${target} */
__attribute__((section(\".sn_version\"), used))
static const unsigned int sn_fixed_file_info[13] = {
  0xFEEF04BDu, 0x00010000u, ${ms}u, ${ls}u, ${ms}u, ${ls}u,
  0x3Fu, 0u, 0x40004u, 0u, 0u, 0u, 0u };
")
  configure_file(${src}.in ${src} COPYONLY)
  target_sources(${target} PRIVATE ${src})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_compile_definitions(${target} PRIVATE SN_PROGRAM_VERSION="${a}.${b}.${c}.${d}")
  endif()
endfunction()
