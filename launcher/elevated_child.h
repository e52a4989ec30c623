#pragma once
// The child's own check of what it is about to load from, in an elevated run. An unelevated
// process of the same user can write run values and a parent marker into the user's
// environment and make a directory with a DLL in it; an elevated start of the launcher while
// an elevated instance runs would then take itself for that instance's child and load the
// planted DLL with full rights. Before anything is loaded, an elevated child therefore checks
// that
//   - the process that started it as its parent runs as the same user;
//   - the target directory is a directory, not a reparse point leading elsewhere;
//   - the directory is owned by the Administrators group and carries exactly the protected DACL
//     that an elevated parent gives it (attached_data/target_descriptor.h), which no
//     unelevated process can give a directory. This is asked only of a child that its marked
//     parent did not create itself (one that the application started again, or one that
//     planted values misled): a launcher that created this process made the directory too.
// Otherwise the run stops with a clear message (exit code 2). Unelevated runs check nothing
// here: everything that could plant files there runs with the child's own rights anyway.
// Every system call goes through securityCalls() and fileCalls, so tests show what Wine, which
// cannot elevate, never produces.
void checkElevatedChild();
