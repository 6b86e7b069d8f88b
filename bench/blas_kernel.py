"""Which BLAS library and kernel this process runs: the OpenBLAS the module
loaded, as its own configuration string and core name report them, and what
forms the products that rank by distance: the library's under its AVX-512
kernels, the module's own kernel on a processor with AVX-512 whose library
runs other kernels (search/ranking_product.h), the library's otherwise."""
import ctypes


def blas_kernel():
    """'<config>; core <name>; <path>; ranking products: <what>' of the
    OpenBLAS mapped into this process other than NumPy's own, or a note that
    none is."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libopenblas" in line and "scipy" not in line}
    if not paths:
        return "no OpenBLAS loaded besides NumPy's"
    path = sorted(paths)[0]
    library = ctypes.CDLL(path)
    for name in ("openblas_get_config", "openblas_get_corename"):
        getattr(library, name).restype = ctypes.c_char_p
    config = library.openblas_get_config().decode()
    core = library.openblas_get_corename().decode()
    with open("/proc/cpuinfo") as cpuinfo:
        avx512 = " avx512f" in cpuinfo.read()
    in_order = core.lower() in ("skylakex", "cooperlake", "sapphirerapids")
    products = "own AVX-512 kernel" if avx512 and not in_order else "BLAS"
    return f"{config}; core {core}; {path}; ranking products: {products}"
