# The built-in page and the window icon, compiled into the program.
# quorvel_embed_page(<target> <page dir>) makes an object library holding the page's files
# from <page dir> and icons/32x32.png; the program links the real page, the window test its own.
find_package(ZLIB REQUIRED)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(quorvel-embed-assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(quorvel-embed-assets PRIVATE ZLIB::ZLIB PkgConfig::GDK_PIXBUF)

set(QUORVEL_PAGE_PATHS /index.html /app.js /claims.js /styles.css /assets/installer_bg_35mm_chart.jpg
    /assets/installer_bg_35mm_chart_blurred.jpg)
set(QUORVEL_WINDOW_ICON ${PROJECT_SOURCE_DIR}/icons/32x32.png)

function(quorvel_embed_page target page_dir)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(files)
  set(arguments)
  foreach(path ${QUORVEL_PAGE_PATHS})
    list(APPEND files ${page_dir}${path})
    list(APPEND arguments ${path}=${page_dir}${path})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND quorvel-embed-assets ${output} ${QUORVEL_WINDOW_ICON} ${arguments}
    DEPENDS quorvel-embed-assets ${files} ${QUORVEL_WINDOW_ICON}
    COMMENT "Embedding the page from ${page_dir}"
    VERBATIM)
  add_library(${target} OBJECT ${output})
  target_link_libraries(${target} PRIVATE quorvel_core)
endfunction()
