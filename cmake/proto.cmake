# zintaro_proto(<target> <import-root> <file relative to root> ...)
# Generates message and gRPC code with the file named as given relative to the
# import root, so descriptors carry exactly that file name.
function(zintaro_proto target root)
  set(srcs)
  foreach(rel IN LISTS ARGN)
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(name ${rel} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
    set(base ${out}/${dir}/${name})
    string(REGEX REPLACE "//" "/" base ${base})
    add_custom_command(
      OUTPUT ${base}.pb.cc ${base}.pb.h ${base}.grpc.pb.cc ${base}.grpc.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND protobuf::protoc -I ${root} --cpp_out=${out} --grpc_out=${out}
              --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> ${rel}
      DEPENDS ${root}/${rel} protobuf::protoc
      WORKING_DIRECTORY ${root}
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${base}.pb.cc ${base}.grpc.pb.cc)
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/gen)
  target_link_libraries(${target} PUBLIC gRPC::grpc++ protobuf::libprotobuf)
endfunction()
