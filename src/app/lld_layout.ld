/* The program's layout when lld links it with src/app/hot_text.ld (see
   SQ_LEAN_LINK in the top-level CMakeLists.txt). The kernel maps a 64 KiB
   window of the file around each fault, so each part below would otherwise
   bring untouched pages with it:
   - lld puts the PLT after all the text, and every run calls through it, so
     it took a window of code that never runs: here it goes before the code
     that does;
   - lld puts the exception tables between the relocations and the read-only
     data, which the loader and every run read, and a run throws nothing:
     here they go after the unwinding tables, at the end of the segment. */
SECTIONS
{
  .plt : { *(.plt) }
}
INSERT BEFORE .text.hot;
SECTIONS
{
  .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) }
}
INSERT AFTER .eh_frame;
