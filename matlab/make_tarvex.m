function modulePath = make_tarvex(boostInclude, outDir)
%MAKE_TARVEX  Build the Tarvex module for the running MATLAB or GNU Octave.
%   make_tarvex
%   make_tarvex(boostInclude)
%   make_tarvex(boostInclude, outDir)
%   modulePath = make_tarvex(...)
%
%   Compiles the C++ sources of Tarvex (src/gateway, src/engine, src/fit and
%   src/utilities beside this folder) into a MEX module for the host that runs
%   this function:
%     MATLAB   mex -compatibleArrayDims  ->  Tarvex.<mexext>
%     Octave   mkoctfile --mex           ->  Tarvex.mex
%   with the floating-point flags every Tarvex build uses (C++17, -O2,
%   -ffp-contract=off, -fno-fast-math; no NDEBUG, so uBLAS keeps its checks).
%
%   boostInclude  folder that holds boost/numeric/ublas (default /usr/include;
%                 '' or [] for the default). Boost is header-only here. The
%                 header-only Eigen (Eigen/, also in an eigen3/ subfolder) and
%                 LBFGSpp (LBFGS.h) are looked for in the same folder.
%   outDir        folder that receives the module (default: this folder,
%                 where Tarvex.m gives `help Tarvex`).
%
%   The folder must be on the path for Tarvex to be found; in Octave run
%   `clear Tarvex` (or restart) after rebuilding a module that was loaded.
%
%   See also TARVEX, TARVEX_DEMO.

here = fileparts(mfilename('fullpath'));
if nargin < 1 || isempty(boostInclude)
    boostInclude = '/usr/include';
end
if nargin < 2 || isempty(outDir)
    outDir = here;
end
if ~exist(fullfile(boostInclude, 'boost', 'numeric', 'ublas', 'matrix.hpp'), 'file')
    error('Tarvex:noBoost', ...
          'Boost uBLAS headers not found under %s; pass the folder that holds boost/ as the first argument.', ...
          boostInclude);
end
if ~exist(outDir, 'dir')
    mkdir(outDir);
end

srcDir = fullfile(here, '..', 'src');
parts = {'gateway', 'engine', 'fit', 'utilities'};
includes = cell(1, numel(parts));
sources = {};
for k = 1:numel(parts)
    includes{k} = ['-I' fullfile(srcDir, parts{k})];
    sources = [sources, sourcesBelow(fullfile(srcDir, parts{k}))]; %#ok<AGROW>
end
if isempty(sources)
    error('Tarvex:noSources', 'No C++ sources found under %s.', srcDir);
end
includes{end + 1} = ['-I' boostInclude];
eigenInclude = fullfile(boostInclude, 'eigen3');
if exist(fullfile(eigenInclude, 'Eigen', 'Core'), 'file')
    includes{end + 1} = ['-I' eigenInclude];
elseif ~exist(fullfile(boostInclude, 'Eigen', 'Core'), 'file')
    error('Tarvex:noEigen', 'Eigen headers not found under %s (Debian: libeigen3-dev).', boostInclude);
end
if ~exist(fullfile(boostInclude, 'LBFGS.h'), 'file')
    error('Tarvex:noLBFGSpp', 'LBFGSpp headers (LBFGS.h) not found under %s (Debian: liblbfgspp-dev).', boostInclude);
end

% The flags that fix the floating-point results: the same in every build.
fpFlags = '-std=c++17 -O2 -ffp-contract=off -fno-fast-math';

if exist('OCTAVE_VERSION', 'builtin')
    modulePath = fullfile(outDir, 'Tarvex.mex');
    buildForOctave(modulePath, fpFlags, includes, sources);
else
    modulePath = fullfile(outDir, ['Tarvex.' mexext]);
    buildForMatlab(outDir, fpFlags, includes, sources);
end
fprintf('Built %s\n', modulePath);
end

function buildForOctave(modulePath, fpFlags, includes, sources)
% mkoctfile takes its compiler flags from the environment; CXXFLAGS replaces
% its defaults (-g -O2 and hardening options) so that the flags are ours.
saved = getenv('CXXFLAGS');
setenv('CXXFLAGS', fpFlags);
try
    [output, status] = mkoctfile('--mex', '-DTARVEX_OCTAVE', includes{:}, ...
                                 '-o', modulePath, sources{:});
catch err
    setenv('CXXFLAGS', saved);
    rethrow(err);
end
setenv('CXXFLAGS', saved);
if status ~= 0
    error('Tarvex:buildFailed', 'mkoctfile failed (status %d):\n%s', status, output);
end
end

function buildForMatlab(outDir, fpFlags, includes, sources)
% -compatibleArrayDims: the gateway is written for 32-bit dimensions (the
% _700 interface). The optimisation flags are replaced as well, since
% MATLAB's defaults define NDEBUG.
args = {'-compatibleArrayDims', '-outdir', outDir, '-output', 'Tarvex'};
if ispc && ~usesMinGW()
    % Microsoft C++: precise floating point (no contraction into FMA).
    args = [args, {'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise', 'OPTIMFLAGS=/O2'}];
else
    args = [args, {['CXXFLAGS=$CXXFLAGS ' fpFlags], 'CXXOPTIMFLAGS=-O2 -ffp-contract=off -fno-fast-math'}];
end
if isunix && ~ismac
    % dlsym, which finds libut's interrupt function at run time, is in libdl
    % before glibc 2.34 (an empty library after).
    args = [args, {'-ldl'}];
end
mex(args{:}, includes{:}, sources{:});
end

function sources = sourcesBelow(folder)
% The .cpp files of folder and of its subfolders (one per engine).
sources = {};
listing = dir(folder);
for k = 1:numel(listing)
    name = listing(k).name;
    if listing(k).isdir
        if name(1) ~= '.'
            sources = [sources, sourcesBelow(fullfile(folder, name))]; %#ok<AGROW>
        end
    elseif numel(name) > 4 && strcmp(name(end - 3:end), '.cpp')
        sources{end + 1} = fullfile(folder, name); %#ok<AGROW>
    end
end
end

function yes = usesMinGW()
config = mex.getCompilerConfigurations('C++', 'Selected');
yes = ~isempty(config) && ~isempty(strfind(lower(config(1).ShortName), 'mingw'));
end
