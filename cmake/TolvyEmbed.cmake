# tolvy_embed_file(<output.cc> <namespace> <name> <input>)
#   Generates a C++ source that defines `const std::string_view <namespace>::<name>` holding the
#   bytes of <input>, with the tolvy_embed tool that also embeds the page; the source is made
#   again whenever the input changes.
function(tolvy_embed_file output namespace name input)
  add_custom_command(
    OUTPUT ${output}
    COMMAND tolvy_embed --file ${input} ${namespace} ${name} ${output}
    DEPENDS ${input} tolvy_embed
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
