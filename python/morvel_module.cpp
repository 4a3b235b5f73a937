// The compiled part of the Python module `morvel`: one-shot compression, and the push
// encoder and decoder of the C++ API as two small types, over which morvel/__init__.py
// builds the interface of the standard library's compression modules. The interpreter's
// lock is released while Morvel works, so threads compress in parallel.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvel/morvel.h"

namespace {

namespace mv = morvel::api;

PyObject* morvelError = nullptr;  // set once at import; the module's own exception type

PyObject* raise(const mv::Result& r) {
    PyErr_SetString(morvelError, r.message.empty() ? mv::statusText(r.status) : r.message.c_str());
    return nullptr;
}

bool optionsFrom(mv::EncodeOptions& o, int level, unsigned long long window, int analysis, int threads, int check,
                 int ultra) {
    if (level < 0 || level > 4) {
        PyErr_Format(PyExc_ValueError, "level %d is out of range (0 to 4)", level);
        return false;
    }
    if (threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 or more");
        return false;
    }
    o.level = unsigned(level);
    o.dictionarySize = window > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(window);
    o.filters = analysis != 0;
    o.threads = unsigned(threads);
    o.checksum = check != 0;
    o.ultra = ultra != 0;
    return true;
}

// compress(data, level, window, analysis, threads, check, ultra, name) -> bytes
PyObject* compress(PyObject*, PyObject* args) {
    Py_buffer data;
    int level, analysis, threads, check, ultra;
    unsigned long long window;
    const char* name;
    Py_ssize_t nameLength;
    if (!PyArg_ParseTuple(args, "y*iKpipps#", &data, &level, &window, &analysis, &threads, &check, &ultra, &name,
                          &nameLength))
        return nullptr;
    mv::EncodeOptions o;
    if (!optionsFrom(o, level, window, analysis, threads, check, ultra)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    std::vector<uint8_t> out;
    mv::Result r;
    Py_BEGIN_ALLOW_THREADS
    r = mv::encodeBuffer(data.buf, size_t(data.len), out, o, std::string_view(name, size_t(nameLength)));
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    if (!r) return raise(r);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), Py_ssize_t(out.size()));
}

// Output gathered in steps, so that an unbounded max_length costs only what is produced.
struct Gathered {
    std::string bytes;
    size_t limit;
    size_t used = 0;
    explicit Gathered(size_t max) : limit(max) {}
    // Room for the next call: up to 256 KB more, never past the limit. It may grow the
    // string, so at() is taken after it.
    size_t room() {
        const size_t want = limit - used < 262144 ? limit - used : 262144;
        if (bytes.size() < used + want) bytes.resize(used + want);
        return want;
    }
    uint8_t* at() { return reinterpret_cast<uint8_t*>(&bytes[0]) + used; }
};

// ---- Encoder --------------------------------------------------------------------------

struct EncoderObject {
    PyObject_HEAD
    mv::Encoder* encoder;
};

int encoderInit(PyObject* self, PyObject* args, PyObject*) {
    int level, analysis, threads, check, ultra;
    unsigned long long window, inputSize;
    const char* name;
    Py_ssize_t nameLength;
    if (!PyArg_ParseTuple(args, "iKpipps#K", &level, &window, &analysis, &threads, &check, &ultra, &name, &nameLength,
                          &inputSize))
        return -1;
    mv::EncodeOptions o;
    if (!optionsFrom(o, level, window, analysis, threads, check, ultra)) return -1;
    EncoderObject* e = reinterpret_cast<EncoderObject*>(self);
    delete e->encoder;
    e->encoder = new mv::Encoder(o);
    e->encoder->setInputSize(inputSize);
    mv::Result r = e->encoder->setName(std::string_view(name, size_t(nameLength)));
    if (!r) {
        raise(r);
        return -1;
    }
    return 0;
}

void encoderDealloc(PyObject* self) {
    EncoderObject* e = reinterpret_cast<EncoderObject*>(self);
    delete e->encoder;
    Py_TYPE(self)->tp_free(self);
}

// update(data) -> bytes: everything the encoder hands out while it takes all of `data`.
PyObject* encoderUpdate(PyObject* self, PyObject* args) {
    EncoderObject* e = reinterpret_cast<EncoderObject*>(self);
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "y*", &data)) return nullptr;
    Gathered out(SIZE_MAX);
    mv::Status st = mv::Status::ok;
    Py_BEGIN_ALLOW_THREADS
    size_t at = 0;
    for (;;) {
        size_t consumed = 0, produced = 0;
        const size_t room = out.room();
        st = e->encoder->update(static_cast<const uint8_t*>(data.buf) + at, size_t(data.len) - at, out.at(), room,
                                consumed, produced);
        at += consumed;
        out.used += produced;
        if (st != mv::Status::ok || (at == size_t(data.len) && produced < room)) break;
    }
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    if (st != mv::Status::ok) return raise(e->encoder->result());
    return PyBytes_FromStringAndSize(out.bytes.data(), Py_ssize_t(out.used));
}

// Takes everything an encoder's or decoder's finish() has left, with the lock released:
// the bytes, or MorvelError with the reason when it ends in anything but the stream's end.
template <class Codec>
PyObject* finishAll(Codec& codec) {
    Gathered out(SIZE_MAX);
    mv::Status st = mv::Status::ok;
    Py_BEGIN_ALLOW_THREADS
    do {
        size_t produced = 0;
        const size_t room = out.room();  // first: it may move the bytes that at() points into
        st = codec.finish(out.at(), room, produced);
        out.used += produced;
    } while (st == mv::Status::ok);
    Py_END_ALLOW_THREADS
    if (st != mv::Status::streamEnd) return raise(codec.result());
    return PyBytes_FromStringAndSize(out.bytes.data(), Py_ssize_t(out.used));
}

// finish() -> bytes: the rest of the file.
PyObject* encoderFinish(PyObject* self, PyObject*) {
    EncoderObject* e = reinterpret_cast<EncoderObject*>(self);
    return finishAll(*e->encoder);
}

PyMethodDef encoderMethods[] = {
    {"update", encoderUpdate, METH_VARARGS, "Compress data; returns the compressed bytes ready so far."},
    {"finish", encoderFinish, METH_NOARGS, "End the input; returns the rest of the compressed file."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot encoderSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(encoderInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(encoderDealloc)},
    {Py_tp_methods, encoderMethods},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

PyType_Spec encoderSpec = {"morvel._morvel.Encoder", sizeof(EncoderObject), 0, Py_TPFLAGS_DEFAULT, encoderSlots};

// ---- Decoder --------------------------------------------------------------------------

struct DecoderObject {
    PyObject_HEAD
    mv::Decoder* decoder;
};

int decoderInit(PyObject* self, PyObject* args, PyObject*) {
    unsigned long long maxOutput;
    int check;
    if (!PyArg_ParseTuple(args, "Kp", &maxOutput, &check)) return -1;
    mv::DecodeOptions o;
    o.maxOutput = maxOutput;
    o.verifyChecksum = check != 0;
    DecoderObject* d = reinterpret_cast<DecoderObject*>(self);
    delete d->decoder;
    d->decoder = new mv::Decoder(o);
    return 0;
}

void decoderDealloc(PyObject* self) {
    DecoderObject* d = reinterpret_cast<DecoderObject*>(self);
    delete d->decoder;
    Py_TYPE(self)->tp_free(self);
}

// update(data, max_length) -> (bytes, consumed, ended): what can be restored from `data`
// (at most max_length bytes when that is not negative), how much of `data` was taken, and
// whether the compressed file is complete.
PyObject* decoderUpdate(PyObject* self, PyObject* args) {
    DecoderObject* d = reinterpret_cast<DecoderObject*>(self);
    Py_buffer data;
    Py_ssize_t maxLength;
    if (!PyArg_ParseTuple(args, "y*n", &data, &maxLength)) return nullptr;
    Gathered out(maxLength < 0 ? SIZE_MAX : size_t(maxLength));
    mv::Status st = mv::Status::ok;
    size_t at = 0;
    Py_BEGIN_ALLOW_THREADS
    for (;;) {
        size_t consumed = 0, produced = 0;
        const size_t room = out.room();
        st = d->decoder->update(static_cast<const uint8_t*>(data.buf) + at, size_t(data.len) - at, out.at(), room,
                                consumed, produced);
        at += consumed;
        out.used += produced;
        if (st != mv::Status::ok || out.used == out.limit || (at == size_t(data.len) && produced < room)) break;
    }
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    if (st != mv::Status::ok && st != mv::Status::streamEnd) return raise(d->decoder->result());
    return Py_BuildValue("(y#nO)", out.bytes.data(), Py_ssize_t(out.used), Py_ssize_t(at),
                         st == mv::Status::streamEnd ? Py_True : Py_False);
}

// finish() -> bytes: the input has ended; the rest of the data. Raises MorvelError when the
// file (or the trailer that carries its checksum) was cut short or does not match.
PyObject* decoderFinish(PyObject* self, PyObject*) {
    DecoderObject* d = reinterpret_cast<DecoderObject*>(self);
    return finishAll(*d->decoder);
}

// trailing() -> bytes: after the end, the bytes past the file that the decoder had taken in.
PyObject* decoderTrailing(PyObject* self, PyObject*) {
    const std::vector<uint8_t>& t = reinterpret_cast<DecoderObject*>(self)->decoder->trailing();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(t.data()), Py_ssize_t(t.size()));
}

PyMethodDef decoderMethods[] = {
    {"update", decoderUpdate, METH_VARARGS, "Decompress data: (bytes, consumed, ended)."},
    {"finish", decoderFinish, METH_NOARGS, "End the input; returns the rest of the data."},
    {"trailing", decoderTrailing, METH_NOARGS, "The bytes after the file that were taken in."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot decoderSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(decoderInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoderDealloc)},
    {Py_tp_methods, decoderMethods},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

PyType_Spec decoderSpec = {"morvel._morvel.Decoder", sizeof(DecoderObject), 0, Py_TPFLAGS_DEFAULT, decoderSlots};

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(mv::versionString()); }

PyMethodDef functions[] = {
    {"compress", compress, METH_VARARGS, "One-shot compression."},
    {"version", version, METH_NOARGS, "The library's version."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "morvel._morvel", "Morvel's compiled core.", -1, functions,
                         nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__morvel() {
    PyObject* m = PyModule_Create(&moduleDef);
    if (!m) return nullptr;
    morvelError = PyErr_NewException("morvel.MorvelError", nullptr, nullptr);
    PyObject* encoder = PyType_FromSpec(&encoderSpec);
    PyObject* decoder = PyType_FromSpec(&decoderSpec);
    if (!morvelError || !encoder || !decoder || PyModule_AddObject(m, "MorvelError", morvelError) < 0 ||
        PyModule_AddObject(m, "Encoder", encoder) < 0 || PyModule_AddObject(m, "Decoder", decoder) < 0) {
        Py_XDECREF(encoder);
        Py_XDECREF(decoder);
        Py_DECREF(m);
        return nullptr;
    }
    Py_INCREF(morvelError);  // the module holds one reference, the raise() calls the other
    return m;
}
