find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

set(KL_CORE_LIBS
  fmt::fmt CURL::libcurl OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB
  PkgConfig::LIBZIP PkgConfig::PCRE2 Threads::Threads ${CMAKE_DL_LIBS})
