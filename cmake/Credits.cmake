# The licence notices (resources/credits.txt) travel inside the core library
# as a zip archive held in a byte array, read back with libzip.
find_program(KL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KL_PYTHON3)
  find_program(KL_PYTHON3 python3 REQUIRED)
endif()

set(kl_credits_source ${PROJECT_SOURCE_DIR}/resources/credits.txt)
set(kl_credits_dir ${PROJECT_BINARY_DIR}/generated)
set(kl_credits_script ${kl_credits_dir}/embed_credits.py)
set(kl_credits_cpp ${kl_credits_dir}/credits_archive.cpp)

file(WRITE ${kl_credits_script} [=[
import io, sys, zipfile
source, target = sys.argv[1], sys.argv[2]
data = open(source, 'rb').read()
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w') as archive:
    info = zipfile.ZipInfo('credits.txt', date_time=(1980, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    archive.writestr(info, data)
blob = buffer.getvalue()
lines = ['// Generated from resources/credits.txt; do not edit.',
         '#include <cstddef>',
         'namespace core::internal {',
         'extern const unsigned char kCreditsArchive[] = {']
for i in range(0, len(blob), 16):
    lines.append('  ' + ', '.join('0x%02x' % b for b in blob[i:i + 16]) + ',')
lines.append('};')
lines.append('extern const size_t kCreditsArchiveSize = %d;' % len(blob))
lines.append('}  // namespace core::internal')
open(target, 'w').write('\n'.join(lines) + '\n')
]=])

add_custom_command(
  OUTPUT ${kl_credits_cpp}
  COMMAND ${KL_PYTHON3} ${kl_credits_script} ${kl_credits_source} ${kl_credits_cpp}
  DEPENDS ${kl_credits_source} ${kl_credits_script}
  COMMENT "Embedding the credits archive"
  VERBATIM)
target_sources(core PRIVATE ${kl_credits_cpp})
