# Sentences that went stale once: each is held to what the code does.
function(require file regex why)
  file(READ "${SOURCE}/${file}" text)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${file}: ${why}")
  endif()
endfunction()
function(forbid file regex why)
  file(READ "${SOURCE}/${file}" text)
  if(text MATCHES "${regex}")
    message(FATAL_ERROR "${file} says '${CMAKE_MATCH_0}': ${why}")
  endif()
endfunction()

# The README fits a screen or two; the rest is the guide's and the reference's.
file(READ "${SOURCE}/README.md" readme)
string(REGEX REPLACE "[^\n]" "" readme_newlines "${readme}")
string(LENGTH "${readme_newlines}" readme_length)
if(readme_length GREATER 150)
  message(FATAL_ERROR "README.md: ${readme_length} lines, more than 150")
endif()

# The header's opening: a host waits with WaitForBufferCount, however the
# comment is wrapped.
require(include/quorlan/streaming_server.h "^/\\*[^/]*The host waits[\n *]+for records with WaitForBufferCount"
  "its opening comment does not say that the host waits with WaitForBufferCount")
# The .NET project targets netstandard2.0, which .NET Framework 4.6.1 is the
# first to implement.
require(dotnet/QuorlanStreamingServer.csproj.in "<TargetFramework>netstandard2.0</TargetFramework>"
  "the sentences below assume netstandard2.0")
# The C# client's introduction and host loop are the guide's.
foreach(file docs/guide.md dotnet/QuorlanStreamingServer.cs.in)
  forbid(${file} "\\.NET Framework 4\\.x" "netstandard2.0 needs .NET Framework 4.6.1 or later")
  require(${file} "\\.NET\n?[ /]*Framework 4\\.6\\.1" "does not name .NET Framework 4.6.1")
endforeach()
foreach(file README.md docs/api.md)
  forbid(${file} "\\.NET Framework 4\\.x" "netstandard2.0 needs .NET Framework 4.6.1 or later")
endforeach()
# The guarantees say what each test checks, not that a build nothing in the
# tree makes (one without the readers' lock, say) would fail it.
foreach(file README.md docs/api.md docs/guide.md docs/design.md)
  forbid(${file} "a build (without|whose|that)[^.;)]*fails it"
    "say what the test checks: no build in the tree is made that way")
endforeach()
