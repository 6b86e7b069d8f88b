// Included first in every binding file. Interpreter functions that some other
// CPython versions lack are referenced weakly, so that the module still loads
// under such an interpreter and its entry can refuse it with the version
// message instead of the loader failing on an unresolved symbol. Nothing
// calls them before the version check has passed.
#pragma once

#pragma weak PyCMethod_New
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyGC_Disable
#pragma weak PyGC_Enable
#pragma weak PyIndex_Check
#pragma weak PyObject_CheckBuffer
#pragma weak PyThread_tss_alloc
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set
#pragma weak _PyThreadState_UncheckedGet
#pragma weak _PyUnicode_Ready
