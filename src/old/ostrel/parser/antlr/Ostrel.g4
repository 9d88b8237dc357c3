// The query language's grammar. The build generates the lexer, parser and visitor from it and
// lays the text from the grammar line on into the program, where the AI prompt quotes it.
// Keyword literals stay upper case: the build's derived copy matches them case-insensitively.
// Keep the token order: it numbers the token types and decides ties between lexer rules.
grammar Ostrel;
 options { caseInsensitive = true; }

// Main entrypoint
entrypointQuery
    : query EOF
    ;

// Primarily used for testing
entrypointExpression
    : expression EOF
    ;

query
    : from+ where? orderBy? groupBy? skip? top? projectInto
    ;

from
    : FROM variableRef IN source
    ;

source
    : sourceName
    | LPAREN query RPAREN
    ;

where
    : WHERE condition
    ;

orderBy
    : ORDER BY expression (ASC | DESC)?
    ;

groupBy
    : GROUP BY expression having?
    ;

having
    : HAVING condition
    ;

top
    : TOP expression
    ;

skip
    : SKIP_KW expression
    ;

projectInto
    : PROJECT INTO DISTINCT? projectionStructure
    ;

condition
    : expression
    ;

projectionStructure
    : expression
    ;

equalityOperator
    : EQ
    | NEQ
    | CONTAINS
    ;

relationalOperator
    : GT
    | GTE
    | LT
    | LTE
    ;

additiveOperator
    : PLUS
    | MINUS
    ;

multiplicativeOperator
    : ASTERISK
    | SLASH
    | MOD
    ;

prefixOperator
    : NOT
    | MINUS
    ;

expression
    : atom                                               # AtomExpression // Highest precedence
    | arrayLiteral                                       # ArrayExpression
    | mapLiteral                                         # MapExpression
    | expression LBRACK expression RBRACK                # ArrayIndexExpression
    | expression DOT unrestrictedIdentifier              # NestedIdentifier
    | functionCall                                       # FunctionCallExpression
    | prefixOperator expression                          # PrefixExpression
    | LPAREN expression RPAREN                           # ParenExpression
    | expression multiplicativeOperator expression       # MultiplicativeExpression
    | expression additiveOperator expression             # AdditiveExpression
    | expression AS IDENTIFIER                           # CastExpression
    | expression relationalOperator expression           # RelationalExpression
    | expression equalityOperator expression             # EqualityExpression
    | expression AND expression                          # AndExpression
    | expression XOR expression                          # XorExpression
    | expression OR expression                           # OrExpression // Lowest precedence
    ;

functionCall
    : functionRef LPAREN (expression (COMMA expression)*)? RPAREN
    ;

mapPair
    : unrestrictedIdentifier COLON expression
    ;

mapLiteral
    : LBRACE (mapPair (COMMA mapPair)*)? RBRACE
    ;

arrayLiteral
    : LBRACK (expression (COMMA expression)*)? RBRACK
    ;

atom
    : variableRef
    | INT
    | FLOAT
    | STRING
    | NULL
    | TRUE
    | FALSE
    ;

variableRef
    : IDENTIFIER
    ;

functionRef
    : IDENTIFIER
    ;

sourceName
    : IDENTIFIER
    ;

// This is a special case for identifiers that can be keywords (such in keys in a map)
unrestrictedIdentifier
    : IDENTIFIER
    | AND
    | ASC
    | AS
    | BY
    | CONTAINS
    | DESC
    | DISTINCT
    | FROM
    | FALSE
    | GROUP
    | HAVING
    | IN
    | INTO
    | TOP
    | NOT
    | NULL
    | OR
    | ORDER
    | PROJECT
    | SKIP_KW
    | TRUE
    | WHERE
    | XOR
    ;

// Operators
ASTERISK : '*' ;
EQ       : '==' ;
GT       : '>' ;
GTE      : '>=' ;
LT       : '<' ;
LTE      : '<=' ;
MINUS    : '-' ;
MOD      : '%' ;
NEQ      : '!=' ;
PLUS     : '+' ;
SLASH    : '/' ;

// Delimiters
COMMA               : ',' ;
COLON               : ':' ;
DOT                 : '.' ;
BLOCK_COMMENT_START : '/*' ;
BLOCK_COMMENT_END   : '*/' ;
BLOCK_COMMENT       : BLOCK_COMMENT_START .*? BLOCK_COMMENT_END -> channel(HIDDEN) ;
LINE_COMMENT        : '//' ~[\r\n]* -> channel(HIDDEN) ;
WHITESPACE          : [ \t] -> channel(HIDDEN) ;
LINE_BREAK          : [\r\n] -> channel(HIDDEN) ;

// Brackets
LBRACE : '{' ;
LBRACK : '[' ;
LPAREN : '(' ;
RBRACE : '}' ;
RBRACK : ']' ;
RPAREN : ')' ;

// Keywords
AND      : 'AND' ;
ASC      : 'ASC' ;
AS       : 'AS' ;
BY       : 'BY' ;
CONTAINS : 'CONTAINS' ;
DESC     : 'DESC' ;
DISTINCT : 'DISTINCT' ;
FALSE    : 'FALSE' ;
FROM     : 'FROM' ;
GROUP    : 'GROUP' ;
HAVING   : 'HAVING' ;
IN       : 'IN' ;
INTO     : 'INTO' ;
NOT      : 'NOT' ;
NULL     : 'NULL' ;
OR       : 'OR' ;
ORDER    : 'ORDER' ;
PROJECT  : 'PROJECT' ;
SKIP_KW  : 'SKIP' ; // SKIP is a reserved keyword in ANTLR
TOP      : 'TOP' ;
TRUE     : 'TRUE' ;
WHERE    : 'WHERE' ;
XOR      : 'XOR' ;

ESCAPE_CHARACTER : '\\' ('n' | 'r' | 't' | '"' | '\'' | '\\') ;

// Identifiers + literals
STRING     : '"' (ESCAPE_CHARACTER | ~["\r\n])*? '"' | '\'' (ESCAPE_CHARACTER | ~['\r\n])*? '\'' ;
FLOAT      : [0-9]+ '.' [0-9]+ ;
INT        : [0-9]+ ;
IDENTIFIER : [a-z\u0080-\uFFFF_\p{Emoji}][a-z0-9\u0080-\uFFFF_\p{Emoji}]* ;
