// Reserved words shared by both scanners. Mnemonics cover the 8086 to the Pentium with the
// x87, MMX and the common SSE instructions, which is what DOS-era and boot code uses.

#include "scan/words.h"

namespace telvo::scan {

// Holds two word lists, one of register names and one of instruction mnemonics, each as a single
// string with one space between words. The compiler joins the adjacent literals of a list, so each
// literal but the last must end in a space: without it, "esp " followed by "sil" would become the
// one word "espsil". Words are kept in lower case, so a lookup has to fold its input before
// comparing. The header declares both arrays without a size, which means that code elsewhere finds
// the end by the terminating zero and not by sizeof.
const char registers_text[] =
    "al ah ax eax bl bh bx ebx cl ch cx ecx dl dh dx edx si esi di edi bp ebp sp esp "
    "sil dil bpl spl rax rbx rcx rdx rsi rdi rbp rsp r8 r9 r10 r11 r12 r13 r14 r15 "
    "r8b r9b r10b r11b r12b r13b r14b r15b r8w r9w r10w r11w r12w r13w r14w r15w "
    "r8d r9d r10d r11d r12d r13d r14d r15d rip eip ip "
    "cs ds es ss fs gs cr0 cr2 cr3 cr4 dr0 dr1 dr2 dr3 dr6 dr7 tr3 tr4 tr5 tr6 tr7 "
    "st st0 st1 st2 st3 st4 st5 st6 st7 mm0 mm1 mm2 mm3 mm4 mm5 mm6 mm7 "
    "xmm0 xmm1 xmm2 xmm3 xmm4 xmm5 xmm6 xmm7 xmm8 xmm9 xmm10 xmm11 xmm12 xmm13 xmm14 xmm15";

// Each spelling needs its own entry, as nothing here links aliases: je and jz are the same
// instruction but are both listed, and so are the conditional forms of set and cmov. Prefixes such
// as rep, lock and o32 stand among the instructions because they too can open a statement. Order
// carries no meaning beyond a loose grouping, with general and x87 instructions first and most of
// the MMX and SSE ones after them. movsd and cmpsd appear once, among the string instructions, and
// that entry also covers the SSE2 instructions of the same spelling. Adding a word reserves it, so
// a symbol of that name would no longer count as a reference.
const char mnemonics_text[] =
    "aaa aad aam aas adc add and arpl bound bsf bsr bswap bt btc btr bts call cbw cdq cdqe "
    "clc cld cli clts cmc cmova cmovae cmovb cmovbe cmovc cmove cmovg cmovge cmovl cmovle "
    "cmovna cmovnae cmovnb cmovnbe cmovnc cmovne cmovng cmovnge cmovnl cmovnle cmovno "
    "cmovnp cmovns cmovnz cmovo cmovp cmovpe cmovpo cmovs cmovz cmp cmps cmpsb cmpsw cmpsd "
    "cmpsq cmpxchg cmpxchg8b cmpxchg16b cpuid cqo cwd cwde daa das dec div emms enter esc "
    "f2xm1 fabs fadd faddp fbld fbstp fchs fclex fcmovb fcmovbe fcmove fcmovnb fcmovnbe "
    "fcmovne fcmovnu fcmovu fcom fcomi fcomip fcomp fcompp fcos fdecstp fdisi fdiv fdivp "
    "fdivr fdivrp feni femms ffree ffreep fiadd ficom ficomp fidiv fidivr fild fimul "
    "fincstp finit fist fistp fisttp fisub fisubr fld fld1 fldcw fldenv fldl2e fldl2t "
    "fldlg2 fldln2 fldpi fldz fmul fmulp fnclex fndisi fneni fninit fnop fnsave fnstcw "
    "fnstenv fnstsw fpatan fprem fprem1 fptan frndint frstor fsave fscale fsetpm fsin "
    "fsincos fsqrt fst fstcw fstenv fstp fstsw fsub fsubp fsubr fsubrp ftst fucom fucomi "
    "fucomip fucomp fucompp fwait fxam fxch fxrstor fxsave fxtract fyl2x fyl2xp1 hlt ibts "
    "icebp idiv imul in inc ins insb insw insd int int1 int3 into invd invlpg iret iretd "
    "iretq iretw ja jae jb jbe jc jcxz je jecxz jg jge jl jle jmp jmpe jna jnae jnb jnbe "
    "jnc jne jng jnge jnl jnle jno jnp jns jnz jo jp jpe jpo jrcxz js jz lahf lar lds lea "
    "leave les lfence lfs lgdt lgs lidt lldt lmsw loadall loadall286 lock lods lodsb lodsw "
    "lodsd lodsq loop loope loopne loopnz loopz loopd looped loopned loopnzd loopzd "
    "loopw loopew loopnew loopnzw loopzw lsl lss ltr mfence monitor mov movd movq movs "
    "movsb movsw movsd movsq movsx movsxd movzx mul mwait neg nop not or out outs outsb "
    "outsw outsd pause pop popa popad popaw popf popfd popfq popfw push pusha pushad "
    "pushaw pushf pushfd pushfq pushfw rcl rcr rdmsr rdpmc rdtsc rdtscp rep repe repne "
    "repnz repz ret retf retn retd retw rol ror rsm sahf sal salc sar sbb scas scasb scasw "
    "scasd scasq seta setae setb setbe setc sete setg setge setl setle setna setnae setnb "
    "setnbe setnc setne setng setnge setnl setnle setno setnp setns setnz seto setp setpe "
    "setpo sets setz sfence sgdt shl shld shr shrd sidt sldt smsw stc std sti stos stosb "
    "stosw stosd stosq str sub swapgs syscall sysenter sysexit sysret test ud0 ud1 ud2 "
    "umov verr verw wait wbinvd wrmsr xadd xbts xchg xlat xlatb xor "
    "packssdw packsswb packuswb paddb paddd paddq paddsb paddsw paddusb paddusw paddw pand "
    "pandn pavgb pavgw pcmpeqb pcmpeqd pcmpeqw pcmpgtb pcmpgtd pcmpgtw pextrw pinsrw "
    "pmaddwd pmaxsw pmaxub pminsw pminub pmovmskb pmulhuw pmulhw pmullw pmuludq por psadbw "
    "pshufd pshufhw pshuflw pshufw pslld pslldq psllq psllw psrad psraw psrld psrldq psrlq "
    "psrlw psubb psubd psubq psubsb psubsw psubusb psubusw psubw punpckhbw punpckhdq "
    "punpckhqdq punpckhwd punpcklbw punpckldq punpcklqdq punpcklwd pxor "
    "addps addss addpd addsd andnps andps andnpd andpd cmpps cmpss cmppd comiss comisd "
    "cvtpi2ps cvtps2pi cvtsi2ss cvtss2si cvttps2pi cvttss2si cvtsi2sd cvtsd2si cvttsd2si "
    "cvtss2sd cvtsd2ss divps divss divpd divsd ldmxcsr maxps maxss maxpd maxsd minps minss "
    "minpd minsd movaps movhlps movhps movlhps movlps movmskps movntps movss movups movapd "
    "movupd movdqa movdqu movntdq movnti movntq maskmovq mulps mulss mulpd mulsd orps orpd "
    "rcpps rcpss rsqrtps rsqrtss shufps shufpd sqrtps sqrtss sqrtpd sqrtsd stmxcsr subps "
    "subss subpd subsd ucomiss ucomisd unpckhps unpcklps unpckhpd unpcklpd xorps xorpd "
    "prefetchnta prefetcht0 prefetcht1 prefetcht2 prefetch prefetchw clflush "
    "a16 a32 o16 o32 o64 rex64 xacquire xrelease bnd";

} // namespace telvo::scan
