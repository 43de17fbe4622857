# The image tool's library sources, for the host build and the fuzzers' build alike; `top`
# is the source tree's root.
function(bootimage_sources out top)
  set(dir ${top}/tools/bootimage)
  set(${out}
      ${dir}/attr_encoding.cc ${dir}/check.cc ${dir}/cli.cc ${dir}/files.cc
      ${dir}/image_reader.cc ${dir}/inspect.cc ${dir}/json_output.cc ${dir}/json_reader.cc
      ${dir}/output_file.cc ${dir}/pack.cc ${dir}/pack_file.cc ${dir}/pcr.cc ${dir}/process.cc
      ${dir}/signing.cc ${dir}/table_check.cc ${dir}/unpack.cc
      PARENT_SCOPE)
endfunction()
