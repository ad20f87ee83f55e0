function modulePath = make_tarvex(folders, outDir)
%MAKE_TARVEX  Build the Tarvex module for the running MATLAB or GNU Octave.
%   make_tarvex
%   make_tarvex(boostInclude)
%   make_tarvex(boostInclude, outDir)
%   make_tarvex(folders)
%   make_tarvex(folders, outDir)
%   modulePath = make_tarvex(...)
%
%   Compiles the C++ sources of Tarvex (src/gateway, src/engine, src/fit and
%   src/utilities beside this folder) into a MEX module for the host that runs
%   this function:
%     MATLAB   mex -compatibleArrayDims  ->  Tarvex.<mexext>
%     Octave   mkoctfile --mex           ->  Tarvex.mex
%   with the floating-point flags every Tarvex build uses, so that the module
%   gives the same bits as every other build: C++17, -O2, no contraction into
%   FMA, no fast-math, no NDEBUG (uBLAS keeps its checks):
%     GCC, Clang, MinGW-w64   -O2 -ffp-contract=off -fno-fast-math
%     Microsoft C++           /O2 /fp:precise (never /fp:fast or /fp:contract)
%   The AVX2 and AVX-512 kernels (src/engine/*/*_avx2.cpp, *_avx512.cpp) are
%   compiled on their own with -mavx2 and -mavx512f (/arch:AVX2, /arch:AVX512
%   for Microsoft C++; never an FMA flag) and linked with the rest, which
%   stays baseline x86-64; the module picks them at run time.
%
%   boostInclude  folder that holds boost/numeric/ublas (default /usr/include;
%                 '' or [] for the default). Boost is header-only here. The
%                 header-only Eigen (Eigen/, also in an eigen3/ subfolder) and
%                 LBFGSpp (LBFGS.h) are looked for in the same folder.
%   folders       a struct naming the folders of the header-only libraries,
%                 any of these fields ('' or a missing field: the default):
%                   boost    folder holding boost/numeric/ublas (/usr/include)
%                   eigen    folder holding Eigen/Core (default: boost's
%                            folder or its eigen3 subfolder)
%                   lbfgspp  folder holding LBFGS.h (default: boost's folder)
%   outDir        folder that receives the module (default: this folder,
%                 where Tarvex.m gives `help Tarvex`).
%
%   Octave uses the compiler mkoctfile names; set the environment variable
%   CXX (setenv('CXX', 'clang++')) for another one.
%   The folder must be on the path for Tarvex to be found; in Octave run
%   `clear Tarvex` (or restart) after rebuilding a module that was loaded.
%
%   Example (Windows, Boost unpacked in C:\boost_1_74_0, Eigen in C:\eigen):
%     make_tarvex(struct('boost', 'C:\boost_1_74_0', 'eigen', 'C:\eigen', ...
%                        'lbfgspp', 'C:\LBFGSpp\include'))
%
%   See also TARVEX, TARVEX_DEMO.

here = fileparts(mfilename('fullpath'));
if nargin < 1
    folders = [];
end
if nargin < 2 || isempty(outDir)
    outDir = here;
end
folders = libraryFolders(folders);

srcDir = fullfile(here, '..', 'src');
parts = {'gateway', 'engine', 'fit', 'utilities'};
parts = parts(cellfun(@(part) exist(fullfile(srcDir, part), 'dir') == 7, parts));
includes = cell(1, numel(parts));
sources = {};
for k = 1:numel(parts)
    includes{k} = ['-I' fullfile(srcDir, parts{k})];
    sources = [sources, sourcesBelow(fullfile(srcDir, parts{k}))]; %#ok<AGROW>
end
if isempty(sources)
    error('Tarvex:noSources', 'No C++ sources found under %s.', srcDir);
end
fitSources = sourcesBelow(fullfile(srcDir, 'fit'));

requireHeader(folders.boost, {'boost', 'numeric', 'ublas', 'matrix.hpp'}, 'Tarvex:noBoost', ...
              'Boost uBLAS headers', 'the folder that holds boost/ as the first argument (or folders.boost)');
includes{end + 1} = ['-I' folders.boost];
% Eigen and LBFGSpp (header-only) serve the fit: required once it has
% sources, passed along whenever they are there.
optional = {'eigen', {'Eigen', 'Core'}, 'Tarvex:noEigen', 'Eigen headers', 'libeigen3-dev'; ...
            'lbfgspp', {'LBFGS.h'}, 'Tarvex:noLBFGSpp', 'LBFGSpp headers (LBFGS.h)', 'liblbfgspp-dev'};
for k = 1:size(optional, 1)
    [field, header, id, what, package] = optional{k, :};
    if ~isempty(fitSources)
        requireHeader(folders.(field), header, id, what, ['folders.' field ' (Debian: ' package ')']);
    end
    if exist(fullfile(folders.(field), header{:}), 'file') && ~any(strcmp(['-I' folders.(field)], includes))
        includes{end + 1} = ['-I' folders.(field)]; %#ok<AGROW>
    end
end

if ~exist(outDir, 'dir')
    mkdir(outDir);
end
% Units of wider instruction sets, each with its own flag (GCC/Clang, then
% Microsoft C++): *_avx2.cpp and *_avx512.cpp.
wide = struct('suffix', {'_avx2.cpp', '_avx512.cpp'}, 'gnu', {'-mavx2', '-mavx512f'}, ...
              'msvc', {'/arch:AVX2', '/arch:AVX512'}, 'sources', {{}, {}});
for w = 1:numel(wide)
    isWide = ~cellfun(@isempty, regexp(sources, [regexprep(wide(w).suffix, '\.', '\\.') '$'], 'once'));
    wide(w).sources = sources(isWide);
    sources = sources(~isWide);
end

% The flags that fix the floating-point results: the same in every build.
fpFlags = '-std=c++17 -O2 -ffp-contract=off -fno-fast-math';

objDir = tempname();
mkdir(objDir);
try
    if exist('OCTAVE_VERSION', 'builtin')
        modulePath = fullfile(outDir, 'Tarvex.mex');
        buildForOctave(modulePath, fpFlags, includes, sources, wide, objDir);
    else
        modulePath = fullfile(outDir, ['Tarvex.' mexext]);
        buildForMatlab(outDir, fpFlags, includes, sources, wide, objDir);
    end
catch err
    removeFolder(objDir);
    rethrow(err);
end
removeFolder(objDir);
fprintf('Built %s\n', modulePath);
end

function folders = libraryFolders(given)
% The include folders of the header-only libraries, defaults filled in: Eigen
% and LBFGSpp beside Boost (Eigen also in its eigen3 subfolder), as Debian
% installs them under /usr/include.
folders = struct('boost', '/usr/include', 'eigen', '', 'lbfgspp', '');
if ischar(given) && ~isempty(given)
    folders.boost = given;
elseif isstruct(given)
    names = fieldnames(given);
    for k = 1:numel(names)
        if ~isfield(folders, names{k})
            error('Tarvex:badFolders', 'Unknown library folder "%s" (known: boost, eigen, lbfgspp).', names{k});
        end
        if ~isempty(given.(names{k}))
            folders.(names{k}) = given.(names{k});
        end
    end
elseif ~isempty(given)
    error('Tarvex:badFolders', 'The first argument must be the Boost folder or a struct of library folders.');
end
if isempty(folders.eigen)
    folders.eigen = folders.boost;
    if exist(fullfile(folders.boost, 'eigen3', 'Eigen', 'Core'), 'file')
        folders.eigen = fullfile(folders.boost, 'eigen3');
    end
end
if isempty(folders.lbfgspp)
    folders.lbfgspp = folders.boost;
end
end

function requireHeader(folder, header, id, what, hint)
if ~exist(fullfile(folder, header{:}), 'file')
    error(id, '%s not found under %s; pass %s.', what, folder, hint);
end
end

function buildForOctave(modulePath, fpFlags, includes, sources, wide, objDir)
% mkoctfile takes its compiler flags from the environment; CXXFLAGS replaces
% its defaults (-g -O2 and hardening options) so that the flags are ours.
saved = getenv('CXXFLAGS');
try
    objects = {};
    for w = 1:numel(wide)
        setenv('CXXFLAGS', [fpFlags ' ' wide(w).gnu]);
        for k = 1:numel(wide(w).sources)
            objects{end + 1} = objectFile(objDir, wide(w).sources{k}, 'o'); %#ok<AGROW>
            [output, status] = mkoctfile('-c', '-DTARVEX_OCTAVE', includes{:}, '-o', objects{end}, ...
                                         wide(w).sources{k});
            checkStatus(status, output);
        end
    end
    setenv('CXXFLAGS', fpFlags);
    [output, status] = mkoctfile('--mex', '-DTARVEX_OCTAVE', includes{:}, ...
                                 '-o', modulePath, sources{:}, objects{:});
    checkStatus(status, output);
catch err
    setenv('CXXFLAGS', saved);
    rethrow(err);
end
setenv('CXXFLAGS', saved);
end

function checkStatus(status, output)
if status ~= 0
    error('Tarvex:buildFailed', 'mkoctfile failed (status %d):\n%s', status, output);
end
end

function buildForMatlab(outDir, fpFlags, includes, sources, wide, objDir)
% -compatibleArrayDims: the gateway is written for 32-bit dimensions (the
% _700 interface). The optimisation flags are replaced as well, since
% MATLAB's defaults define NDEBUG. The AVX2 and AVX-512 units are compiled
% first (mex -c) with their ISA flags, then linked with the rest.
common = {'-compatibleArrayDims'};
if ispc && ~usesMinGW()
    % Microsoft C++: precise floating point, which since Visual Studio 2022
    % never contracts into FMA (portability.h forbids it for older versions
    % too); no /fp:fast, no /fp:contract. /arch:AVX2 and /arch:AVX512 for
    % their units only.
    flags = 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise';
    isaFlag = @(w) [' ' w.msvc];
    optim = {'OPTIMFLAGS=/O2'};
    objExt = 'obj';
else
    % GCC, Clang, MinGW-w64. For MinGW the assembler turns aligned vector
    % moves into unaligned ones: Windows aligns the stack to 16 bytes only.
    flags = ['CXXFLAGS=$CXXFLAGS ' fpFlags];
    isaFlag = @(w) [' ' w.gnu];
    if ispc
        isaFlag = @(w) [' ' w.gnu ' -Wa,-muse-unaligned-vector-move'];
        objExt = 'obj';
    else
        objExt = 'o';
    end
    optim = {'CXXOPTIMFLAGS=-O2 -ffp-contract=off -fno-fast-math'};
end
objects = {};
for w = 1:numel(wide)
    for k = 1:numel(wide(w).sources)
        mex('-c', common{:}, [flags isaFlag(wide(w))], optim{:}, '-outdir', objDir, includes{:}, wide(w).sources{k});
        objects{end + 1} = objectFile(objDir, wide(w).sources{k}, objExt); %#ok<AGROW>
    end
end
libraries = {};
if isunix && ~ismac
    % dlsym, which finds libut's interrupt function at run time, is in libdl
    % before glibc 2.34 (an empty library after).
    libraries = {'-ldl'};
end
mex(common{:}, flags, optim{:}, '-outdir', outDir, '-output', 'Tarvex', includes{:}, sources{:}, objects{:}, ...
    libraries{:});
end

function file = objectFile(objDir, source, ext)
[~, name] = fileparts(source);
file = fullfile(objDir, [name '.' ext]);
end

function removeFolder(folder)
if exist(folder, 'dir')
    if exist('OCTAVE_VERSION', 'builtin')
        confirm_recursive_rmdir(false, 'local');
    end
    rmdir(folder, 's');
end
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
