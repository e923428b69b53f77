import React, { useState } from 'react';

interface Props {
  label: string;
  onClick?: (count: number) => void;
}

export const CounterButton: React.FC<Props> = ({ label, onClick }) => {
  const [count, setCount] = useState<number>(0);
  return (
    <button
      onClick={() => {
        setCount(count + 1);
        onClick?.(count + 1);
      }}
    >
      {label}: {count}
    </button>
  );
};
