/*
 * Fills the shared generator state so that integrality and tuple_types exist but are empty, and
 * makes generate_code() throw until a derived class overrides it.
 */
#include "sparse/base.hpp"

#include <utility>

#include "core/errors.hpp"

namespace zarvo::sparse {

SciPyCodeGeneratorBase::SciPyCodeGeneratorBase(Value ast_in, Value data_dict_in)
    : ast(std::move(ast_in)),
      data_dict(data_dict_in.truthy() ? std::move(data_dict_in) : Value::dict()),
      integrality(std::vector<int>{}),
      tuple_types(Value::dict()) {}

std::string SciPyCodeGeneratorBase::generate_code() {
  throw NotImplementedError("Subclasses must implement generate_code()");
}

}  // namespace zarvo::sparse
