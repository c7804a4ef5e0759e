# dv_embed(TARGET SYMBOL FILE [GENERATED]): links FILE's bytes into TARGET as
#   extern "C" const unsigned char SYMBOL[]; extern "C" const unsigned char SYMBOL_end[];
# The bytes are included by the assembler (.incbin), so large files cost no compile time, and
# the object is rebuilt whenever FILE changes. GENERATED: FILE is the output of a custom command
# of the same folder, made before the object is compiled.
function(dv_embed target symbol file)
  cmake_parse_arguments(E "GENERATED" "" "" ${ARGN})
  if(E_GENERATED)
    # A source of the target, so that the build makes it.
    target_sources(${target} PRIVATE "${file}")
  elseif(NOT EXISTS "${file}")
    message(FATAL_ERROR "dv_embed: ${file} is missing; it must exist to build ${target}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  if(APPLE)
    set(section ".const_data")
    set(prefix "_")
  else()
    set(section ".section .rodata")
    set(prefix "")
  endif()
  file(WRITE "${out}.in"
"// Generated: embeds ${file}\n\
__asm__(\"${section}\\n\"\n\
        \".globl ${prefix}${symbol}\\n\"\n\
        \".balign 16\\n\"\n\
        \"${prefix}${symbol}:\\n\"\n\
        \".incbin \\\"${file}\\\"\\n\"\n\
        \".globl ${prefix}${symbol}_end\\n\"\n\
        \"${prefix}${symbol}_end:\\n\"\n\
        \".byte 0\\n\"\n\
        \".text\\n\");\n")
  configure_file("${out}.in" "${out}" COPYONLY)
  target_sources(${target} PRIVATE "${out}")
  # Compiled on its own: inside a unity batch its OBJECT_DEPENDS would not reach the batch's
  # object, and a changed FILE would leave the old bytes in the program.
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${file}" SKIP_PRECOMPILE_HEADERS ON
                                                  SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
