# tolvy_embed_file(<output.cc> <namespace> <name> <input>)
#   Generates a C++ source that defines `const std::string_view <namespace>::<name>` holding the
#   bytes of <input>; the source is made again whenever the input changes.
set(TOLVY_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(tolvy_embed_file output namespace name input)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DNAME=${name} -P ${TOLVY_EMBED_SCRIPT}
    DEPENDS ${input} ${TOLVY_EMBED_SCRIPT}
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
