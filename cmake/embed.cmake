# Writes OUTPUT, a C++ source that holds each of FILES (name=path pairs
# separated by |) as a
# character array rig_tools::assets::NAME, so the programs carry their web
# pages inside them.
set(source "// Generated from tools/web by cmake/embed.cmake; edit those files instead.\n")
string(APPEND source "#include \"web_assets.h\"\n\nnamespace rig_tools::assets {\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(pair ${FILES})
  string(REPLACE "=" ";" name_and_path ${pair})
  list(GET name_and_path 0 name)
  list(GET name_and_path 1 path)
  file(READ ${path} content)
  # A page opened offline must not ask for a source map.
  string(REGEX REPLACE "[/][/][#] sourceMappingURL=[^\n]*" "" content "${content}")
  string(REGEX REPLACE "[/][*][#] sourceMappingURL=[^*]*[*][/]" "" content "${content}")
  string(FIND "${content}" ")asset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the text that ends the raw string")
  endif()
  string(APPEND source "\nconst char ${name}[] = R\"asset(${content})asset\";\n")
endforeach()
string(APPEND source "\n}  // namespace rig_tools::assets\n")
file(WRITE ${OUTPUT} "${source}")
