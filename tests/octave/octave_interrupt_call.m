function octave_interrupt_call(moduleDir)
%OCTAVE_INTERRUPT_CALL  The Octave side of octave_interrupt_test.sh.
%   Starts a 'reference' call at dim 12 on two threads that would run for a
%   minute or more (some two seconds a step on a 2026 server core), prints
%   "started", and reports how the call ended ("ended <identifier>") when
%   SIGINT arrives from outside. Then shows that the session still works: a
%   small call gives the bits of the same call made before the interrupt
%   ("next call ok").
addpath(moduleDir);
rand('seed', 3); randn('seed', 3);
dim = 12; numLag = 3; T = 64; dimE = dim * numLag;
A = 0.3 * randn(dim) / sqrt(dim);
args = {randn(dim, T), randn(dim, T), A, randn(dimE, T), repmat(eye(dimE), [1, 1, T]), dim, numLag, eye(dim)};
small = {randn(3, 2), randn(3, 2), 0.2 * randn(3), randn(9, 2), repmat(eye(9), [1, 1, 2]), 3, 3, eye(3)};
before = Tarvex(small{:}, 'Method', 'reference');
printf('started\n'); fflush(stdout);
try
    Tarvex(args{:}, 'Method', 'reference', 'Threads', 2);
    printf('ended without error\n');
catch err
    printf('ended %s\n', err.identifier);
end
fflush(stdout);
after = Tarvex(small{:}, 'Method', 'reference');
if isequal(typecast(after(:), 'uint64'), typecast(before(:), 'uint64'))
    printf('next call ok\n');
else
    printf('next call differs\n');
end
end
