# Third-party libraries, all from Debian packages (scripts/deps.sh installs them).
# Each becomes an imported target named ext::<name> so modules link them uniformly.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost REQUIRED)
find_package(Protobuf REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# ds_proto(<target> <files...>): generates C++ (+ gRPC stubs) into build/gen/<dir of proto>/ and
# builds them as a static library; include as "<proto dir relative to proto root>/<name>.pb.h".
function(ds_proto TARGET PROTO_ROOT)
  set(_srcs)
  foreach(_p ${ARGN})
    get_filename_component(_abs ${_p} ABSOLUTE)
    file(RELATIVE_PATH _rel ${PROTO_ROOT} ${_abs})
    string(REGEX REPLACE "\\.proto$" "" _stem ${_rel})
    set(_out ${CMAKE_BINARY_DIR}/gen/${_stem})
    add_custom_command(
      OUTPUT ${_out}.pb.cc ${_out}.pb.h ${_out}.grpc.pb.cc ${_out}.grpc.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
      COMMAND ${PROTOC} -I ${PROTO_ROOT} --cpp_out=${CMAKE_BINARY_DIR}/gen --grpc_out=${CMAKE_BINARY_DIR}/gen
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${_abs}
      DEPENDS ${_abs})
    list(APPEND _srcs ${_out}.pb.cc ${_out}.grpc.pb.cc)
  endforeach()
  add_library(${TARGET} STATIC ${_srcs})
  target_include_directories(${TARGET} PUBLIC ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${TARGET} PUBLIC protobuf::libprotobuf PkgConfig::GRPCPP)
endfunction()
