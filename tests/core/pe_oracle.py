"""What python3-pefile reads from a PE file, for the PE tests.

  pe_oracle.py FILE

Prints one fact a line:
  entry ADDRESS BASE            the entry point (relative) and the image base
  image END                     pointer + size of raw data of the section with the greatest pointer
  security OFFSET SIZE          data directory 4, the certificate table
  string KEY=VALUE              the strings of the first string table
  fixed FILE PRODUCT            the fixed file information's versions
"""
import sys

import pefile

pe = pefile.PE(sys.argv[1])
opt = pe.OPTIONAL_HEADER
print('entry %d %d' % (opt.AddressOfEntryPoint, opt.ImageBase))
last = max(pe.sections, key=lambda s: s.PointerToRawData)
print('image %d' % (last.PointerToRawData + last.SizeOfRawData))
security = opt.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_SECURITY']]
print('security %d %d' % (security.VirtualAddress, security.Size))
for info in getattr(pe, 'FileInfo', []):
    for entry in info:
        for table in getattr(entry, 'StringTable', [])[:1]:
            for key, value in table.entries.items():
                print('string %s=%s' % (key.decode(), value.decode()))
for fixed in getattr(pe, 'VS_FIXEDFILEINFO', [])[:1]:
    def version(ms, ls):
        return '%d.%d.%d.%d' % (ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff)
    print('fixed %s %s' % (version(fixed.FileVersionMS, fixed.FileVersionLS),
                           version(fixed.ProductVersionMS, fixed.ProductVersionLS)))
