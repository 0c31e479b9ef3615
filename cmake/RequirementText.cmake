# The signer settings end up inside double-quoted strings of a code
# requirement. Apple's requirement language has one escape there, \" for a
# quote, and no way at all to say a backslash (requirements.grammar, lexer
# rule STRING): a setting that holds one names a signer no requirement can
# accept, so it is refused when the project is configured, not found out on
# a Mac.
function(validator_check_requirement_setting setting value)
  string(FIND "${value}" "\\" backslash)
  if(NOT backslash EQUAL -1)
    message(FATAL_ERROR
      "${setting} holds a backslash ('${value}'), which a code requirement cannot express: "
      "no signer of that name could be accepted")
  endif()
endfunction()
