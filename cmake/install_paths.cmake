# For the install-time scripts: orlivex_full_path(<var> <dir>) sets <var> to
# <dir> made absolute against PREFIX (as installed), and orlivex_staged(<var>
# <path>) to where that path lies under $ENV{DESTDIR} while installing.
function(orlivex_full_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(orlivex_staged var path)
  set(${var} "$ENV{DESTDIR}${path}" PARENT_SCOPE)
endfunction()
