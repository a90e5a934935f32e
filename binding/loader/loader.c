/* The extension module `vesk_runtime` as the interpreter imports it: a small
 * loader in plain C that links nothing but libc. PyInit_vesk_runtime creates
 * the module and leaves the system itself (the core, the binding with every
 * library it needs, built as vesk_runtime_core<suffix> beside this file)
 * unloaded until the first use:
 *
 *   - the first attribute the module does not hold yet (its __getattr__),
 *   - dir() of the module (its __dir__),
 *   - the first `import vesk_runtime.<name>`: a finder on sys.meta_path
 *     answers names under the package while the core is not loaded.
 *
 * The core's entry vesk_runtime_core_init fills this very module object, so
 * what it defines keeps __module__ "vesk_runtime" and the submodules it enters
 * in sys.modules are the ones the import system hands out.
 *
 * Loading runs under the GIL, but the core's init runs Python code that may
 * let other threads in: a thread that finds the load under way in another
 * thread waits for it (with the GIL released), and the thread doing the load
 * sees its own look-ups answered from the module's dict. Import statements
 * of the package in other threads wait on its import lock, held meanwhile,
 * and the core enters its submodules in sys.modules only once all are
 * filled, so an import of one during the load reaches the finder and waits
 * too. Only attributes taken meanwhile from a package object the thread
 * already holds may find it partly filled.
 *
 * A core that cannot be opened raises ImportError with the loader's reason
 * on every access until it can be; a core whose init fails leaves the module
 * as it was before and raises the same ImportError (caused by the init's
 * error) on every later access.
 *
 * VESK_RUNTIME_CORE, when set and not empty, names the core file to load
 * instead (for tests of a core that cannot be loaded). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef VESK_CORE_FILE_NAME
#error "VESK_CORE_FILE_NAME must name the core's file"
#endif

#define PACKAGE "vesk_runtime"

typedef int (*core_init_fn)(PyObject *module);

enum { CORE_UNLOADED, CORE_LOADING, CORE_LOADED, CORE_FAILED };

static int core_state = CORE_UNLOADED;
static unsigned long core_owner;         /* the thread loading, while CORE_LOADING */
static PyThread_type_lock core_lock;     /* held by the thread loading */
static PyObject *package;                /* the module (strong) */
static PyObject *own_getattr, *own_dir;  /* the loader's functions in its dict */
static PyObject *core_failure;           /* what the core's init raised */
static char core_dir[PATH_MAX];          /* this file's folder, absolute, with '/' */

/* Names the import system looks up on every module it imports and the core
 * never defines: answered AttributeError without loading anything. */
static const char *const kNotLoading[] = {"__cached__", NULL};

static PyObject *raise_import_error(PyObject *message, const char *path) {
  PyObject *name = PyUnicode_FromString(PACKAGE);
  PyObject *where = path ? PyUnicode_DecodeFSDefault(path) : Py_NewRef(Py_None);
  if (message && name && where) PyErr_SetImportError(message, name, where);
  Py_XDECREF(message);
  Py_XDECREF(name);
  Py_XDECREF(where);
  return NULL;
}

/* ImportError naming the core's failed init, caused by what the init raised. */
static void raise_failure(void) {
  PyObject *text = PyObject_Str(core_failure);
  if (text == NULL) return;
  raise_import_error(PyUnicode_FromFormat(PACKAGE ": its core failed to initialise: %s: %U",
                                          Py_TYPE(core_failure)->tp_name, text),
                     NULL);
  Py_DECREF(text);
  PyObject *exc = PyErr_GetRaisedException();
  if (exc == NULL) return;
  PyException_SetCause(exc, Py_NewRef(core_failure));
  PyErr_SetRaisedException(exc);
}

/* The core's file: VESK_RUNTIME_CORE, else beside this file; a build tree's
 * loader copied elsewhere alone falls back to the core of its build. */
static char *core_path(void) {
  const char *env = getenv("VESK_RUNTIME_CORE");
  if (env != NULL && *env != '\0') return strdup(env);
  size_t n = strlen(core_dir) + strlen(VESK_CORE_FILE_NAME) + 1;
  char *beside = malloc(n);
  if (beside == NULL) return NULL;
  snprintf(beside, n, "%s%s", core_dir, VESK_CORE_FILE_NAME);
#ifdef VESK_CORE_BUILD_DIR
  if (access(beside, F_OK) != 0 && access(VESK_CORE_BUILD_DIR "/" VESK_CORE_FILE_NAME, F_OK) == 0) {
    free(beside);
    return strdup(VESK_CORE_BUILD_DIR "/" VESK_CORE_FILE_NAME);
  }
#endif
  return beside;
}

/* sys.modules keys under the package, as a set. */
static PyObject *package_entries(void) {
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *prefix = PyUnicode_FromString(PACKAGE ".");
  PyObject *out = prefix ? PySet_New(NULL) : NULL;
  if (out == NULL) {
    Py_XDECREF(prefix);
    return NULL;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(modules, &pos, &key, &value)) {
    if (PyUnicode_Check(key) && PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1) == 1 &&
        PySet_Add(out, key) < 0) {
      Py_CLEAR(out);
      break;
    }
  }
  Py_DECREF(prefix);
  return out;
}

/* Puts the module's dict back to `before` and drops the submodules entered
 * since `had` was taken. */
static int undo_partial_init(PyObject *before, PyObject *had) {
  PyObject *dict = PyModule_GetDict(package);
  PyDict_Clear(dict);
  if (PyDict_Update(dict, before) < 0) return -1;
  PyObject *now = package_entries();
  if (now == NULL) return -1;
  PyObject *added = PyNumber_Subtract(now, had);
  Py_DECREF(now);
  if (added == NULL) return -1;
  PyObject *iter = PyObject_GetIter(added);
  Py_DECREF(added);
  if (iter == NULL) return -1;
  PyObject *name;
  while ((name = PyIter_Next(iter)) != NULL) {
    if (PyDict_DelItem(PyImport_GetModuleDict(), name) < 0) PyErr_Clear();
    Py_DECREF(name);
  }
  Py_DECREF(iter);
  return PyErr_Occurred() ? -1 : 0;
}

/* Removes the loader's own `name` from the dict unless the core replaced it. */
static int drop_own(PyObject *dict, const char *name, PyObject *own) {
  PyObject *have = PyDict_GetItemString(dict, name);
  if (have == own) return PyDict_DelItemString(dict, name);
  return 0;
}

static int load_core(void) {
  char *path = core_path();
  if (path == NULL) {
    PyErr_NoMemory();
    return -1;
  }
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  core_init_fn init = handle ? (core_init_fn)dlsym(handle, "vesk_runtime_core_init") : NULL;
  if (init == NULL) {
    const char *why = dlerror();
    raise_import_error(PyUnicode_FromFormat(PACKAGE ": cannot load its core: %s", why ? why : path), path);
    free(path);
    return -1;
  }
  free(path);
  PyObject *dict = PyModule_GetDict(package);
  PyObject *before = PyDict_Copy(dict);
  PyObject *had = before ? package_entries() : NULL;
  if (had == NULL) {
    Py_XDECREF(before);
    return -1;
  }
  int rc = init(package);
  if (rc != 0) {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == NULL) exc = PyObject_CallFunction(PyExc_SystemError, "s", "the core's init failed without an error");
    if (undo_partial_init(before, had) < 0) PyErr_WriteUnraisable(package);
    core_failure = exc;
    raise_failure();
  } else if (drop_own(dict, "__getattr__", own_getattr) < 0 || drop_own(dict, "__dir__", own_dir) < 0) {
    rc = -1;
  }
  Py_DECREF(before);
  Py_DECREF(had);
  return rc;
}

/* While the core loads, the module is marked as being initialised the way
 * the import system marks a module it is executing: the _initializing flag
 * of its ModuleSpec (__spec__) is true and this thread holds the import system's lock of the module, so
 * an import statement of vesk_runtime (or of a name under it) in another
 * thread waits until the module is complete, as it did while the module
 * was being imported. */
static int begin_initializing(PyObject **lock) {
  PyObject *bootstrap = PyImport_ImportModule("_frozen_importlib");
  if (bootstrap == NULL) return -1;
  *lock = PyObject_CallMethod(bootstrap, "_ModuleLockManager", "s", PACKAGE);
  Py_DECREF(bootstrap);
  if (*lock == NULL) return -1;
  PyObject *entered = PyObject_CallMethod(*lock, "__enter__", NULL);
  if (entered == NULL) {
    Py_CLEAR(*lock);
    return -1;
  }
  Py_DECREF(entered);
  PyObject *module_spec = PyDict_GetItemString(PyModule_GetDict(package), "__spec__");
  if (module_spec != NULL && module_spec != Py_None &&
      PyObject_SetAttrString(module_spec, "_initializing", Py_True) < 0)
    PyErr_Clear();
  return 0;
}

static int end_initializing(PyObject *lock) {
  PyObject *exc = PyErr_GetRaisedException();
  PyObject *module_spec = PyDict_GetItemString(PyModule_GetDict(package), "__spec__");
  if (module_spec != NULL && module_spec != Py_None &&
      PyObject_SetAttrString(module_spec, "_initializing", Py_False) < 0)
    PyErr_Clear();
  PyObject *left = PyObject_CallMethod(lock, "__exit__", "OOO", Py_None, Py_None, Py_None);
  Py_DECREF(lock);
  Py_XDECREF(left);
  if (left == NULL) {
    Py_XDECREF(exc);
    return -1;
  }
  PyErr_SetRaisedException(exc);
  return 0;
}

/* 0 once the core is loaded, 1 while this thread is loading it, -1 with an
 * exception when it cannot be loaded. */
static int ensure_core(void) {
  const unsigned long me = PyThread_get_thread_ident();
  for (;;) {
    if (core_state == CORE_LOADED) return 0;
    if (core_state == CORE_FAILED) {
      raise_failure();
      return -1;
    }
    if (core_state != CORE_LOADING) break;
    if (core_owner == me) return 1;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(core_lock, WAIT_LOCK);
    PyThread_release_lock(core_lock);
    Py_END_ALLOW_THREADS
  }
  core_state = CORE_LOADING;
  core_owner = me;
  /* Free, or held for an instant by a waiter that needs no GIL to let go. */
  PyThread_acquire_lock(core_lock, WAIT_LOCK);
  PyObject *import_lock = NULL;
  int rc = begin_initializing(&import_lock);
  if (rc == 0) {
    rc = load_core();
    if (end_initializing(import_lock) < 0) {
      if (rc == 0) PyErr_WriteUnraisable(package);
    }
  }
  core_state = rc == 0 ? CORE_LOADED : (core_failure ? CORE_FAILED : CORE_UNLOADED);
  PyThread_release_lock(core_lock);
  return rc;
}

static PyObject *module_getattr(PyObject *self, PyObject *name) {
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
    return NULL;
  }
  int rc = 0;
  if (core_state != CORE_LOADED) {
    for (const char *const *n = kNotLoading; *n != NULL; ++n) {
      if (PyUnicode_CompareWithASCIIString(name, *n) == 0) goto missing;
    }
    rc = ensure_core();
    if (rc < 0) return NULL;
  }
  PyObject *dict = PyModule_GetDict(package);
  PyObject *value = PyDict_GetItemWithError(dict, name);
  if (value != NULL) return Py_NewRef(value);
  if (PyErr_Occurred()) return NULL;
  if (rc == 0) {
    PyObject *hook = PyDict_GetItemString(dict, "__getattr__");
    if (hook != NULL && hook != own_getattr) return PyObject_CallOneArg(hook, name);
  }
missing:
  PyErr_Format(PyExc_AttributeError, "module '" PACKAGE "' has no attribute '%U'", name);
  return NULL;
}

static PyObject *module_dir(PyObject *self, PyObject *unused) {
  const int rc = ensure_core();
  if (rc < 0) return NULL;
  PyObject *dict = PyModule_GetDict(package);
  if (rc == 0) {
    PyObject *hook = PyDict_GetItemString(dict, "__dir__");
    if (hook != NULL && hook != own_dir) return PyObject_CallNoArgs(hook);
  }
  return PyDict_Keys(dict);
}

static PyMethodDef module_methods[] = {
    {"__getattr__", module_getattr, METH_O, "Loads the core on first use, then answers from it."},
    {"__dir__", module_dir, METH_NOARGS, "Loads the core, then lists the module's names."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = PACKAGE,
    .m_doc = "vesk: memory and context runtime for language-model agents",
    .m_size = -1,
    .m_methods = module_methods,
};

/* The finder of `vesk_runtime.<name>` while the core is not loaded. The loader
 * of the ModuleSpec it returns loads the core and hands out the submodule the core entered in
 * sys.modules, with the attributes the import system sets on it put back as
 * the core left them. */
typedef struct {
  PyObject_HEAD
  PyObject *saved; /* name -> (__spec__, __loader__, __package__) between create and exec */
} Finder;

static const char *const kImportAttrs[] = {"__spec__", "__loader__", "__package__"};

static PyObject *finder_find_spec(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"fullname", "path", "target", NULL};
  PyObject *fullname, *path = Py_None, *target = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", kwlist, &fullname, &path, &target)) return NULL;
  if (core_state == CORE_LOADED || (core_state == CORE_LOADING && core_owner == PyThread_get_thread_ident()) ||
      !PyUnicode_Check(fullname) || PyUnicode_GET_LENGTH(fullname) <= (Py_ssize_t)strlen(PACKAGE ".")) {
    Py_RETURN_NONE;
  }
  PyObject *prefix = PyUnicode_FromString(PACKAGE ".");
  if (prefix == NULL) return NULL;
  const Py_ssize_t under = PyUnicode_Tailmatch(fullname, prefix, 0, PY_SSIZE_T_MAX, -1);
  Py_DECREF(prefix);
  if (under < 0) return NULL;
  if (under == 0) Py_RETURN_NONE;
  PyObject *bootstrap = PyImport_ImportModule("_frozen_importlib");
  if (bootstrap == NULL) return NULL;
  PyObject *module_spec = PyObject_CallMethod(bootstrap, "ModuleSpec", "OO", fullname, self);
  Py_DECREF(bootstrap);
  return module_spec;
}

static PyObject *finder_create_module(PyObject *self, PyObject *module_spec) {
  PyObject *name = PyObject_GetAttrString(module_spec, "name");
  if (name == NULL) return NULL;
  PyObject *module = NULL;
  if (ensure_core() < 0) goto done;
  module = PyImport_GetModule(name);
  if (module == NULL) {
    if (!PyErr_Occurred()) {
      PyObject *msg = PyUnicode_FromFormat("No module named %R", name);
      if (msg != NULL) PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, msg, name, NULL);
      Py_XDECREF(msg);
    }
    goto done;
  }
  PyObject *kept = PyTuple_New(3);
  if (kept == NULL) goto fail;
  for (int i = 0; i < 3; ++i) {
    PyObject *v = PyObject_GetAttrString(module, kImportAttrs[i]);
    if (v == NULL) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        Py_DECREF(kept);
        goto fail;
      }
      PyErr_Clear();
    }
    PyTuple_SET_ITEM(kept, i, v);  /* NULL: the attribute was absent */
  }
  const int stored = PyDict_SetItem(((Finder *)self)->saved, name, kept);
  Py_DECREF(kept);
  if (stored < 0) goto fail;
  goto done;
fail:
  Py_CLEAR(module);
done:
  Py_DECREF(name);
  return module;
}

static PyObject *finder_exec_module(PyObject *self, PyObject *module) {
  PyObject *name = PyObject_GetAttrString(module, "__name__");
  if (name == NULL) return NULL;
  PyObject *saved = ((Finder *)self)->saved;
  PyObject *kept = PyDict_GetItemWithError(saved, name);
  int rc = 0;
  if (kept != NULL) {
    for (int i = 0; i < 3 && rc == 0; ++i) {
      PyObject *v = PyTuple_GET_ITEM(kept, i);
      if (v != NULL) {
        rc = PyObject_SetAttrString(module, kImportAttrs[i], v);
      } else if (PyObject_HasAttrString(module, kImportAttrs[i])) {
        rc = PyObject_DelAttrString(module, kImportAttrs[i]);
      }
    }
    if (rc == 0) rc = PyDict_DelItem(saved, name);
  } else if (PyErr_Occurred()) {
    rc = -1;
  }
  Py_DECREF(name);
  if (rc < 0) return NULL;
  Py_RETURN_NONE;
}

static void finder_dealloc(PyObject *self) {
  Py_XDECREF(((Finder *)self)->saved);
  Py_TYPE(self)->tp_free(self);
}

static PyMethodDef finder_methods[] = {
    {"find_spec", (PyCFunction)(void (*)(void))finder_find_spec, METH_VARARGS | METH_KEYWORDS,
     "A ModuleSpec for vesk_runtime.<name> while the core is not loaded, else None."},
    {"create_module", finder_create_module, METH_O, "Loads the core and returns the submodule it entered."},
    {"exec_module", finder_exec_module, METH_O, "Puts back the submodule's import attributes."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject FinderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = PACKAGE "._CoreFinder",
    .tp_basicsize = sizeof(Finder),
    .tp_dealloc = finder_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Finds vesk_runtime's submodules by loading its core.",
    .tp_methods = finder_methods,
};

/* core_dir: the folder of this file, made absolute now so that a later
 * change of the working directory does not move it. */
static int locate_self(void) {
  Dl_info info;
  core_dir[0] = '\0';
  if (dladdr((void *)&locate_self, &info) == 0 || info.dli_fname == NULL) return 0;
  const char *file = info.dli_fname;
  const char *slash = strrchr(file, '/');
  size_t len = slash ? (size_t)(slash - file) + 1 : 0;
  size_t at = 0;
  if (file[0] != '/') {
    if (getcwd(core_dir, sizeof core_dir) == NULL) return 0;
    at = strlen(core_dir);
    if (at + 1 < sizeof core_dir) core_dir[at++] = '/';
  }
  if (at + len >= sizeof core_dir) {
    core_dir[0] = '\0';
    return 0;
  }
  memcpy(core_dir + at, file, len);
  core_dir[at + len] = '\0';
  return 0;
}

PyMODINIT_FUNC PyInit_vesk_runtime(void) {
  if (package != NULL) {
    PyErr_SetString(PyExc_ImportError, PACKAGE " cannot be initialised twice in one process");
    return NULL;
  }
  locate_self();
  if (core_lock == NULL && (core_lock = PyThread_allocate_lock()) == NULL) return PyErr_NoMemory();
  if (PyType_Ready(&FinderType) < 0) return NULL;
  PyObject *module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  PyObject *dict = PyModule_GetDict(module);
  Finder *finder = NULL;
  PyObject *path = PyList_New(0);
  /* A package, so `import vesk_runtime.<name>` asks the finders. */
  if (path == NULL || PyDict_SetItemString(dict, "__path__", path) < 0) goto fail;
  own_getattr = Py_NewRef(PyDict_GetItemString(dict, "__getattr__"));
  own_dir = Py_NewRef(PyDict_GetItemString(dict, "__dir__"));
  finder = PyObject_New(Finder, &FinderType);
  if (finder == NULL) goto fail;
  finder->saved = PyDict_New();
  if (finder->saved == NULL) goto fail;
  PyObject *meta_path = PySys_GetObject("meta_path");
  if (meta_path == NULL || PyList_Append(meta_path, (PyObject *)finder) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "sys.meta_path is missing");
    goto fail;
  }
  Py_DECREF(finder);
  Py_DECREF(path);
  package = Py_NewRef(module);
  return module;
fail:
  Py_XDECREF((PyObject *)finder);
  Py_XDECREF(path);
  Py_CLEAR(own_getattr);
  Py_CLEAR(own_dir);
  Py_DECREF(module);
  return NULL;
}
